// The badge in a tab the extension joined: "Nimbrel" in the page's bottom-right corner, and on a
// click a Disconnect button that lets the tab go. It runs in the extension's own world beside
// the page (a content script), drawn inside a closed shadow root so that the page's styles and
// scripts do not reach it, and it acts only on the user's own clicks: a page that clicks it, or
// removes it, does nothing worse than hide it. Put in again at each load of a joined tab; a
// second copy in the same document only shows the first.
(function () {
  'use strict';
  const api = globalThis.browser || globalThis.chrome;
  if (globalThis.nimbrelBadge) {
    globalThis.nimbrelBadge.show();
    return;
  }
  const host = document.createElement('nimbrel-extension-badge');
  host.style.cssText = 'all: initial !important; position: fixed !important; ' +
      'right: 12px !important; bottom: 12px !important; z-index: 2147483647 !important; ' +
      'display: block !important; pointer-events: none !important;';
  const root = host.attachShadow({mode: 'closed'});
  const face = 'background: #1e293b; color: #f8fafc; font: 12px/1.5 system-ui, sans-serif; ' +
      'box-shadow: 0 1px 4px rgba(0, 0, 0, 0.35); pointer-events: auto;';
  const box = document.createElement('div');
  box.style.cssText = 'display: flex; flex-direction: column; align-items: flex-end;';
  const popup = document.createElement('div');
  popup.style.cssText = face + 'display: none; margin-bottom: 6px; padding: 8px 10px; ' +
      'border-radius: 8px; text-align: right;';
  const about = document.createElement('div');
  about.textContent = 'Nimbrel: the assistant can run code in this tab (joined by the extension).';
  about.style.cssText = 'margin-bottom: 6px; white-space: nowrap;';
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = 'Disconnect';
  button.style.cssText = 'font: inherit; padding: 2px 10px; cursor: pointer;';
  const label = document.createElement('div');
  label.textContent = 'Nimbrel';
  label.title = 'The assistant can run code in this tab. Click to disconnect.';
  label.style.cssText = face + 'padding: 2px 10px; border-radius: 10px; cursor: pointer; ' +
      'user-select: none;';
  popup.append(about, button);
  box.append(popup, label);
  root.append(box);

  label.addEventListener('mousedown', (event) => event.preventDefault());
  label.addEventListener('click', (event) => {
    if (!event.isTrusted) return;
    const opening = popup.style.display === 'none';
    popup.style.display = opening ? 'block' : 'none';
    // Open, Enter disconnects and Escape closes.
    if (opening) button.focus({preventScroll: true});
  });
  popup.addEventListener('keydown', (event) => {
    if (event.isTrusted && event.key === 'Escape') popup.style.display = 'none';
  });
  button.addEventListener('click', (event) => {
    if (!event.isTrusted) return;
    host.remove();
    api.runtime.sendMessage({type: 'leave-this-tab'});
  });

  globalThis.nimbrelBadge = {
    show() {
      if (!host.isConnected) document.documentElement.append(host);
    },
    hide() {
      host.remove();
    },
  };
  globalThis.nimbrelBadge.show();
})();
