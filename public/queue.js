// A dialog that shows waiting requests one at a time, oldest first, with a live countdown:
// the offers of other computers and the pairing requests of phones.

import { $, closeDialog, openDialog, setText, toast } from './dom.js';

// spec: dialog, accept, decline, meta (element ids); show(item) fills the dialog;
// metaText(item, nowMs) is the countdown line, rewritten every second; respond(item, accept)
// tells the core; onCount(n), if given, runs whenever the number of waiting items changes.
// Returns { replace(list), add(item), closed(id) }.
export function requestQueue(spec) {
  const dialog = $(spec.dialog);
  let items = [];
  let current = null;
  let timer = null;

  const counted = () => { if (spec.onCount) spec.onCount(items.length); };

  function showNext() {
    counted();
    if (current || !items.length) return;
    const item = items[0];
    current = item;
    spec.show(item);
    const tick = () => setText(spec.meta, spec.metaText(item, Date.now()));
    tick();
    clearInterval(timer);
    timer = setInterval(tick, 1000);
    openDialog(dialog);
  }

  function hide() {
    current = null;
    clearInterval(timer);
    timer = null;
    closeDialog(dialog);
  }

  async function answer(accept) {
    const item = current;
    if (!item) return;
    hide();
    items = items.filter((x) => x.id !== item.id);
    counted();
    try {
      await spec.respond(item, accept);
    } catch (e) {
      // Such as an offer that expired meanwhile.
      toast(e.message, true);
    }
    showNext();
  }

  $(spec.accept).addEventListener('click', () => answer(true));
  $(spec.decline).addEventListener('click', () => answer(false));
  // Escape declines.
  dialog.addEventListener('cancel', (e) => { e.preventDefault(); answer(false); });

  return {
    // A dialog already showing stays open across a reload of the list.
    replace(list) { items = (list || []).slice(); showNext(); },
    add(item) { items.push(item); showNext(); },
    // The core closed it (answered elsewhere, expired): it leaves the screen if shown.
    closed(id) {
      items = items.filter((x) => x.id !== id);
      if (current && current.id === id) hide();
      showNext();
    },
  };
}
