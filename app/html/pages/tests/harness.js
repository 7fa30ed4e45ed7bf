'use strict';
// Loads a resource page into jsdom the way the browser view shows it: the
// page's own scripts and common.js run; alerts, navigations and form submits
// are recorded instead of acted on.
const path = require('node:path');
let jsdom;
try {
  jsdom = require('jsdom');
} catch (e) {
  throw new Error('jsdom is not installed: run scripts/prepare.d/npm-pages.sh (' + e.message + ')');
}
const { JSDOM, VirtualConsole } = jsdom;

const PAGES = path.resolve(__dirname, '..');

async function loadPage(name, { beforeLoad } = {}) {
  const rec = { alerts: [], navs: [], submits: [], errors: [] };
  const vc = new VirtualConsole();
  vc.on('jsdomError', (e) => {
    // jsdom does not navigate; a navigation attempt is recorded by the stub.
    if (!/Not implemented: navigation/.test(String(e.message))) rec.errors.push(e);
  });
  vc.on('error', (e) => rec.errors.push(e));
  const dom = await JSDOM.fromFile(path.join(PAGES, name), {
    runScripts: 'dangerously',
    resources: 'usable',
    pretendToBeVisual: true,
    virtualConsole: vc,
    beforeParse(window) {
      window.alert = (m) => rec.alerts.push(String(m));
      window.HTMLFormElement.prototype.submit = function () {
        const q = new window.URLSearchParams(new window.FormData(this)).toString();
        rec.submits.push(this.getAttribute('action') + '?' + q);
      };
      window.addEventListener('error', (ev) => rec.errors.push(ev.error || ev.message));
      if (beforeLoad) beforeLoad(window);
    },
  });
  const { window } = dom;
  await new Promise((resolve) => {
    if (window.document.readyState === 'complete') resolve();
    else window.addEventListener('load', () => resolve());
  });
  // Every navigation of the page script goes through jexGo.
  if (typeof window.jexGo === 'function') {
    window.jexGo = (url) => rec.navs.push(String(url));
  }
  return { dom, window, document: window.document, rec, $: (id) => window.document.getElementById(id) };
}

function setValue(page, id, v) {
  const e = page.$(id) || page.document.getElementsByName(id)[0];
  if (!e) throw new Error('no element ' + id);
  e.value = v;
}

function pressKey(page, keyCode, target) {
  const t = target || page.document.body;
  const ev = new page.window.KeyboardEvent('keydown', { keyCode, bubbles: true, cancelable: true });
  t.dispatchEvent(ev);
  return ev;
}

module.exports = { loadPage, setValue, pressKey, PAGES };
