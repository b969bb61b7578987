// The host's settings dialog: name, save folder and whose offers are taken, saved together with "Lưu",
// and actions that take effect at once (the wallpaper, a new connection code).

import { api } from './api.js';
import { $, closeDialog, openDialog, setText, toast } from './dom.js';
import { setToken } from './host-qr.js';
import { removeWallpaper, setWallpaper } from './theme.js';

// The top bar's name and the received card's folder line.
export function showSettings(settings) {
  setText('meLabel', settings.name || '');
  setText('saveDirHint', 'Lưu tại: ' + (settings.saveDir || ''));
}

function fillForm(settings) {
  $('setName').value = settings.name || '';
  $('setDir').value = settings.saveDir || '';
  $('setAccept').value = settings.acceptFrom || (settings.autoAccept ? 'anyone' : 'ask');
}

// The core trims, limits and checks the values; its refusal keeps the dialog open.
async function save(host) {
  try {
    const r = await api('/api/settings', { method: 'POST', body: {
      name: $('setName').value, saveDir: $('setDir').value, acceptFrom: $('setAccept').value } });
    host.state.settings = r.settings || host.state.settings;
    showSettings(host.state.settings);
    closeDialog($('settingsDialog'));
    toast('Đã lưu cài đặt');
  } catch (err) {
    toast(err.message, true);
  }
}

function chooseWallpaper() {
  const input = $('wallInput');
  const f = input.files && input.files[0];
  input.value = '';
  if (f) setWallpaper(f);
}

// A new connection code locks out every device that holds the old one, so it is asked first.
async function rotateToken(host) {
  const button = $('rotateConfirm');
  button.disabled = true;
  try {
    const r = await api('/api/token/rotate', { method: 'POST' });
    setToken(host, r.token);
    closeDialog($('rotateDialog'));
    closeDialog($('settingsDialog'));
    toast('Đã đổi mã kết nối. Hãy cho các thiết bị quét mã QR mới.');
  } catch (err) {
    toast(err.message, true);
  } finally {
    button.disabled = false;
  }
}

// Controls of the dialog that act at once, independently of "Lưu" and "Huỷ":
// element id → [event, handler of (event, host)].
const ACTIONS = {
  wallInput: ['change', chooseWallpaper],
  wallRemove: ['click', removeWallpaper],
  tokenRotate: ['click', () => openDialog($('rotateDialog'))],
  rotateCancel: ['click', () => closeDialog($('rotateDialog'))],
  rotateConfirm: ['click', (_e, host) => rotateToken(host)],
};

export function wireSettings(host) {
  $('settingsBtn').addEventListener('click', () => {
    fillForm((host.state && host.state.settings) || {});
    openDialog($('settingsDialog'));
  });
  $('settingsCancel').addEventListener('click', () => closeDialog($('settingsDialog')));
  $('settingsForm').addEventListener('submit', (e) => {
    e.preventDefault();
    save(host);
  });
  for (const [id, [type, fn]] of Object.entries(ACTIONS)) $(id).addEventListener(type, (e) => fn(e, host));
}
