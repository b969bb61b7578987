// The full-screen viewer of one file, and the lazy thumbnail tiles that open it.

import { $, copyText, el, setText, toast } from './dom.js';
import { extOf } from './format.js';

// What the viewer shows of a file: the picture, the playing video, or its name.
function viewerMedia(f) {
  if (f.kind === 'image') {
    const img = el('img', { alt: f.name });
    img.addEventListener('error', () => {
      $('viewerBody').replaceChildren(el('p', { class: 'viewer-msg' },
        'Trình duyệt không xem trước được ' + extOf(f.name) + '. Hãy bấm Tải về.'));
    });
    img.src = f.src;
    return img;
  }
  if (f.kind === 'video') {
    const v = el('video', { controls: true, playsinline: true, autoplay: true });
    v.src = f.src;
    return v;
  }
  return el('p', { class: 'viewer-msg' }, f.name);
}

// The SHA-256 of the file in the viewer: 64 lower-case hex digits, or '' when the entry has none
// (files received before digests were kept, and files of a guest's inbox).
let digest = '';

// The bottom bar: the hint line, the digest's first 12 digits, and the download link.
function fillViewerBar(f) {
  setText('viewerHint', f.hint || f.name);
  digest = /^[0-9a-f]{64}$/.test(f.sha256 || '') ? f.sha256 : '';
  $('viewerDigest').hidden = !digest;
  setText('viewerDigestText', digest.slice(0, 12));
  const dl = $('viewerDownload');
  dl.href = f.downloadUrl;
  dl.setAttribute('download', f.name);
}

async function copyDigest() {
  if (await copyText(digest)) toast('Đã sao chép mã SHA-256');
  else toast('Không sao chép được, hãy bôi đen và copy thủ công.', true);
}

// f = { kind, src, downloadUrl, name, hint, sha256 (optional) }.
export function openViewer(f) {
  $('viewerBody').replaceChildren(viewerMedia(f));
  fillViewerBar(f);
  $('viewer').hidden = false;
  document.body.classList.add('no-scroll');
}

// Emptying the body also stops a playing video.
export function closeViewer() {
  $('viewer').hidden = true;
  $('viewerBody').replaceChildren();
  document.body.classList.remove('no-scroll');
}

export function wireViewer() {
  $('viewerClose').addEventListener('click', closeViewer);
  $('viewerDigestCopy').addEventListener('click', copyDigest);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !$('viewer').hidden) closeViewer();
  });
}

let lazyObserver = null;
// Loads a media source only once it comes near the screen.
function lazySource(media, src) {
  if (!('IntersectionObserver' in window)) { media.src = src; return; }
  if (!lazyObserver) {
    lazyObserver = new IntersectionObserver((entries) => {
      for (const en of entries) {
        if (!en.isIntersecting) continue;
        lazyObserver.unobserve(en.target);
        en.target.src = en.target.dataset.src;
      }
    }, { rootMargin: '200px' });
  }
  media.dataset.src = src;
  lazyObserver.observe(media);
}

// A square tile with the file's extension, covered by its picture or first frame once loaded.
export function thumb(kind, name, src) {
  const tile = el('span', { class: 'thumb' }, el('span', { class: 'thumb-ext' }, extOf(name)));
  if (kind === 'image' || kind === 'video') {
    let media;
    if (kind === 'image') {
      media = el('img', { alt: '', decoding: 'async' });
      media.addEventListener('load', () => media.classList.add('loaded'));
    } else {
      media = el('video', { muted: true, playsinline: true, preload: 'metadata' });
      media.muted = true;
      media.addEventListener('loadeddata', () => media.classList.add('loaded'));
      tile.append(el('span', { class: 'thumb-badge' }, '▶ Video'));
    }
    media.addEventListener('error', () => media.remove());
    tile.prepend(media);
    // "#t=0.1" makes iOS paint the first frame.
    lazySource(media, kind === 'video' ? src + '#t=0.1' : src);
  }
  return tile;
}
