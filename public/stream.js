// The one way a view follows the core's events. Every event's data is one JSON value.
//
// openStream(url, handlers, hooks): `url` is the address, or a function that gives it at each
// opening; `handlers` maps event names to functions of the data; hooks.onUp(reconnected) runs
// whenever the stream opens (reconnected: it was down before) and hooks.onDown() after an error.
// The browser reconnects by itself after a drop, at the interval the core announces. A stream it
// closed for good (iOS suspends background pages) is opened anew when the page is shown again.
// Returns { reopen() } for a view whose address changed.

export function openStream(url, handlers, hooks) {
  const h = hooks || {};
  let es = null;
  let down = false;

  const open = () => {
    if (es) es.close();
    es = new EventSource(typeof url === 'function' ? url() : url);
    es.addEventListener('open', () => {
      const reconnected = down;
      down = false;
      if (h.onUp) h.onUp(reconnected);
    });
    es.addEventListener('error', () => {
      down = true;
      if (h.onDown) h.onDown();
    });
    for (const [name, fn] of Object.entries(handlers)) {
      es.addEventListener(name, (e) => {
        let data;
        try { data = JSON.parse(e.data); } catch (_) { return; }
        fn(data);
      });
    }
  };

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && es.readyState === EventSource.CLOSED) open();
  });
  open();
  return { reopen: open };
}
