// The send-to window: files staged from the desktop's file manager, sent by the core itself
// to the device the user clicks; this window only starts the send and follows it.

import { api } from './api.js';
import { $, el, fileRow, folderRow, setText, showView, toast } from './dom.js';
import { formatBytes, num } from './format.js';
import { deviceCard } from './icons.js';
import { createTransferRow } from './row.js';
import { stageId } from './session.js';
import { openStream } from './stream.js';
import { stageDeviceSub, stageSummaryText } from './texts.js';
import { applyTheme } from './theme.js';

const STAGE_LIST_MAX = 5;
const CLOSE_AFTER_MS = 2500;

// busy: a send was started and has not failed; row: its transfer row.
const stage = { busy: false, row: null };

function renderStageDevices(list) {
  const devices = list || [];
  $('stageDevices').replaceChildren(...devices.map((d) =>
    deviceCard(d, { title: 'Gửi tới ' + d.name, disabled: stage.busy, onclick: () => stageSend(d) }, stageDeviceSub(d))));
  $('stageEmpty').hidden = devices.length > 0;
}

function setStageBusy(busy) {
  stage.busy = busy;
  for (const b of $('stageDevices').querySelectorAll('button')) b.disabled = busy;
}

function endSend() {
  stage.row = null;
  setStageBusy(false);
}

async function stageSend(device) {
  if (stage.busy) return;
  setStageBusy(true);
  // A detached card: the row's clean-up must never hide the window's only card.
  const row = createTransferRow($('stageStatus'), el('div'), 'Gửi tới ' + device.name);
  row.onCancel(() => toast('Đang gửi, chờ một chút nhé.'));
  stage.row = row;
  try {
    // Progress comes as "sending" events, which may arrive before this answer.
    await api('/api/stage/' + encodeURIComponent(stageId) + '/send', { method: 'POST', body: { deviceId: device.id } });
  } catch (e) {
    if (stage.row === row) {
      row.finish(false, e.message);
      endSend();
    }
  }
}

function onStageProgress(ev) {
  const row = stage.row;
  if (!row) return;
  if (ev.error) {
    row.finish(false, 'Chưa gửi được: ' + ev.error);
    endSend();
  } else if (ev.finished) {
    row.finish(true, (ev.note || '') + ' ✓');
    stage.row = null;
    setTimeout(() => window.close(), CLOSE_AFTER_MS);
  } else if (ev.note && !ev.done) {
    row.notice(ev.note);
  } else {
    row.progress(num(ev.done), num(ev.total));
  }
}

// A staged folder is one row; loose files are listed by name after the folders.
function renderFiles(list) {
  const items = [
    ...(list.folders || []).map((f) => ({ row: folderRow(f), count: Number(f.count) })),
    ...(list.files || []).filter((f) => !f.dir).map((f) => ({ row: fileRow(f.name, formatBytes(f.size)), count: 1 })),
  ].slice(0, STAGE_LIST_MAX);
  const rows = items.map((i) => i.row);
  const rest = num(list.count) - items.reduce((a, i) => a + i.count, 0);
  if (rest > 0) {
    rows.push(el('li', { class: 'more' }, el('span', { class: 'f-name' }, '… và ' + rest + ' tệp nữa'),
      el('span', { class: 'f-size' })));
  }
  $('stageFiles').replaceChildren(...rows);
}

// An expired list shows the core's text in place of the summary, and nothing else.
export async function startStage(id) {
  showView('stageView');
  document.title = 'Gửi tới… · Wayfern';
  let list;
  let state;
  try {
    [list, state] = await Promise.all([api('/api/stage/' + encodeURIComponent(id)), api('/api/state')]);
  } catch (e) {
    setText('stageSummary', e.message);
    return;
  }
  applyTheme(state.theme);
  setText('meLabel', (state.settings && state.settings.name) || '');
  setText('stageSummary', stageSummaryText(list));
  renderFiles(list);
  renderStageDevices(state.devices || []);
  openStream('/api/events', {
    devices: renderStageDevices,
    theme: applyTheme,
    sending: (ev) => { if (ev.id === id) onStageProgress(ev); },
  });
}
