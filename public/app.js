// Wayfern web client: one page for the host view, the send-to window and the guest view.
// Native modules, no build step; this one chooses the view.

import { $, showView, toast } from './dom.js';
import { startGuest } from './guest.js';
import { startHost } from './host.js';
import { GET_APP_ADDR, GET_APP_URL, initSession, isLocal, stageId, token } from './session.js';
import { buildSky } from './sky.js';
import { startStage } from './stage.js';
import { wireViewer } from './viewer.js';

// Only a loopback page acts as host: the core gives loopback requests the host role.
async function boot() {
  try {
    if (isLocal && stageId) await startStage(stageId);
    else if (isLocal) await startHost();
    else if (token) await startGuest();
    else showView('lockedView');
  } catch (e) {
    // 401: the core no longer knows this token.
    if (e.status === 401) {
      $('hostView').hidden = true;
      $('guestView').hidden = true;
      $('lockedView').hidden = false;
    } else {
      toast('Không kết nối được: ' + e.message, true);
    }
  }
}

initSession();
buildSky();
wireViewer();
for (const n of document.querySelectorAll('.get-app-addr')) n.textContent = GET_APP_ADDR;
for (const a of document.querySelectorAll('a.get-app-link')) a.href = GET_APP_URL;
boot();
