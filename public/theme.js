// The computer's wallpaper on every view: applying each theme the core sends, and choosing or
// removing the wallpaper from the host's settings.

import { api } from './api.js';
import { $, toast } from './dom.js';
import { num } from './format.js';
import { authQuery, isLocal } from './session.js';

const WALLPAPER_MAX = 25 * 1024 * 1024;
export const WALLPAPER_TYPES = ['image/jpeg', 'image/png', 'image/webp', 'image/gif', 'image/avif'];

// The version shown; -1 so that the first theme is always applied.
let wallpaperVersion = -1;

// Each version has its own address, so a browser never asks again for one it holds.
function wallpaperUrl(v) {
  if (isLocal) return '/api/theme/wallpaper?v=' + v;
  return '/api/theme/wallpaper?' + authQuery({ v });
}

// The settings dialog's preview and remove button (absent outside the host view).
function showPreview(url) {
  const preview = $('wallPreview');
  const removeBtn = $('wallRemove');
  if (preview) {
    preview.style.backgroundImage = url ? 'url("' + url + '")' : '';
    preview.textContent = url ? '' : 'Mặc định';
  }
  if (removeBtn) removeBtn.hidden = !url;
}

export function applyTheme(theme) {
  const v = (theme && num(theme.wallpaper)) || 0;
  if (v === wallpaperVersion) return;
  wallpaperVersion = v;
  const layer = $('wallpaper');
  if (v === 0) {
    document.body.classList.remove('has-wallpaper');
    layer.style.backgroundImage = '';
    showPreview('');
    return;
  }
  const url = wallpaperUrl(v);
  // Preloaded so that switching never shows a half-loaded image; a newer theme wins.
  const img = new Image();
  img.onload = () => {
    if (v !== wallpaperVersion) return;
    layer.style.backgroundImage = 'url("' + url + '")';
    document.body.classList.add('has-wallpaper');
  };
  img.src = url;
  showPreview(url);
}

export async function setWallpaper(file) {
  if (!WALLPAPER_TYPES.includes(file.type)) {
    toast('Hãy chọn ảnh JPG, PNG, WebP, GIF hoặc AVIF.', true);
    return;
  }
  if (file.size > WALLPAPER_MAX) {
    toast('Ảnh nền tối đa 25 MB.', true);
    return;
  }
  try {
    const r = await api('/api/theme/wallpaper', { method: 'PUT', raw: file, type: file.type });
    applyTheme(r.theme);
    toast('Đã đổi hình nền');
  } catch (e) {
    toast(e.message, true);
  }
}

export async function removeWallpaper() {
  try {
    const r = await api('/api/theme/wallpaper', { method: 'DELETE' });
    applyTheme(r.theme);
    toast('Đã về hình nền mặc định');
  } catch (e) {
    toast(e.message, true);
  }
}
