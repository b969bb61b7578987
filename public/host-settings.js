// The host's settings dialog: name, save folder and auto-accept, saved together with "Lưu",
// and actions that take effect at once (the wallpaper).

import { api } from './api.js';
import { $, closeDialog, openDialog, setText, toast } from './dom.js';
import { removeWallpaper, setWallpaper } from './theme.js';

// The top bar's name and the received card's folder line.
export function showSettings(settings) {
  setText('meLabel', settings.name || '');
  setText('saveDirHint', 'Lưu tại: ' + (settings.saveDir || ''));
}

function fillForm(settings) {
  $('setName').value = settings.name || '';
  $('setDir').value = settings.saveDir || '';
  $('setAuto').checked = !!settings.autoAccept;
}

// The core trims, limits and checks the values; its refusal keeps the dialog open.
async function save(host) {
  try {
    const r = await api('/api/settings', { method: 'POST', body: {
      name: $('setName').value, saveDir: $('setDir').value, autoAccept: $('setAuto').checked } });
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

// Controls of the dialog that act at once, independently of "Lưu" and "Huỷ":
// element id → [event, handler].
const ACTIONS = {
  wallInput: ['change', chooseWallpaper],
  wallRemove: ['click', removeWallpaper],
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
  for (const [id, [type, fn]] of Object.entries(ACTIONS)) $(id).addEventListener(type, fn);
}
