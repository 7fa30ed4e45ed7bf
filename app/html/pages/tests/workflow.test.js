'use strict';
// The workflow pages with their own scripts, loaded as the browser view shows them.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { loadPage, setValue, pressKey, PAGES } = require('./harness');

test('every page parses and its scripts run on load without an error', async () => {
  const pages = fs.readdirSync(PAGES).filter((f) => f.endsWith('.htm'));
  assert.equal(pages.length, 22);
  for (const name of pages) {
    const p = await loadPage(name);
    assert.deepEqual(p.rec.errors.map(String), [], name);
    assert.deepEqual(p.rec.alerts, [], name);
    assert.deepEqual(p.rec.navs, [], name);
    assert.equal(p.$('divFooter').querySelectorAll('a.paticka_odkaz').length, 2, name);
    p.window.close();
  }
});

test('home page shortcut keys navigate like the links', async () => {
  const cases = [[81, 'URL_REQ_QC'], [75, 'URL_REQ_QC'], [83, 'URL_REQ_SC'], [84, 'URL_REQ_QD'], [77, 'URL_REQ_QMC'],
    [106, 'URL_REQ_QMC'], [65, null], [13, null]];
  const p = await loadPage('home.htm');
  for (const [code, url] of cases) {
    p.rec.navs.length = 0;
    pressKey(p, code);
    assert.deepEqual(p.rec.navs, url ? [url] : [], `key ${code}`);
  }
  p.window.close();
});

function radios(p) {
  const out = {};
  for (const r of p.document.querySelectorAll('input[type=radio]')) out[r.id] = (r.checked ? 'C' : '-') + (r.disabled ? 'D' : 'E');
  return out;
}

test('commercial profile page: MyOnClick enables, disables and checks', async () => {
  const cases = [
    // clicked, { id: "C|-" checked + "E|D" enabled } subset expected
    ['SC1', { FOS0: '-D', FOS2: '-D', FOS20: '-D', FOS11: 'CE', CARD0: 'CD', CARD1: '-D', ODB0: 'CD', ODB1: '-D' }],
    ['SC2', { FOS0: '-D', FOS11: 'CE', CARD0: 'CD', CARD1: '-D', ODB0: 'CE', ODB1: '-E' }],
    ['SC3', { FOS0: '-E', FOS1: 'CE', FOS3: '-E', FOS2: '-D', FOS5: '-D', FOS6: '-D', FOS11: '-D', FOS20: '-D', FOS21: '-D',
      CARD0: '-D', CARD1: 'CE', ODB0: 'CE', ODB1: '-D' }],
    ['FOS20', { SC0: 'CE', CARD0: '-D', CARD1: 'CE', ODB1: '-D', ODB0: 'CE' }],
  ];
  for (const [id, want] of cases) {
    const p = await loadPage('selprofilsc.htm');
    p.window.MyOnClick('SC1'); // start from a state with everything disabled
    p.window.MyOnClick('SC0');
    p.$(id).checked = true;
    p.window.MyOnClick(id);
    const got = radios(p);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${id}: ${k}`);
    if (id === 'SC0') assert.equal(got.FOS3, 'CE');
    p.window.close();
  }
  const p = await loadPage('selprofilsc.htm');
  p.window.MyOnClick('SC3');
  p.window.MyOnClick('FOS1');
  assert.equal(radios(p).CARD0, '-E', 'another FOS button enables CARD0');
  assert.equal(radios(p).ODB1, '-E');
  assert.equal(p.$('CARD0T').style.color, 'rgb(76, 76, 76)');
  p.window.close();
});

test('SC1 still submits every radio: doSubmit enables them first (Enter too)', async () => {
  const p = await loadPage('selprofilsc.htm');
  p.$('SC1').checked = true;
  p.window.MyOnClick('SC1');
  const ev = pressKey(p, 13);
  assert.equal(ev.defaultPrevented, true);
  assert.deepEqual(p.rec.submits, ['action=request_sc?SC=1&FOS=11&CARD=0&ODB=0']);
  p.window.close();
  const q = await loadPage('selprofilqc.htm');
  q.$('FOS20').checked = true;
  q.window.MyOnClick('FOS20');
  assert.equal(q.$('CARD0').disabled, true);
  q.$('btnContinue').click();
  assert.deepEqual(q.rec.submits, ['action=request_qc?QC=0&FOS=20&CARD=1&ODB=0']);
  q.window.close();
});

test('qualified and pair profile pages: MyOnClick tables', async () => {
  const cases = [
    ['selprofilqc.htm', 'FOS30', { CARD0: 'CE', ODB1: '-E' }],
    ['selprofilqc.htm', 'FOS4', { CARD0: '-D', CARD1: 'CE' }],
    ['selprofilqc.htm', 'FOS21', { CARD0: '-D', CARD1: 'CE', ODB1: '-D', ODB0: 'CE' }],
    ['selprofilqd.htm', 'FOS6', { CARD0: 'CE', ODB1: '-E' }],
    ['selprofilqd.htm', 'FOS20', { CARD0: '-D', CARD1: 'CE', ODB1: '-D', ODB0: 'CE' }],
  ];
  for (const [page, id, want] of cases) {
    const p = await loadPage(page);
    p.window.doDisableItem('CARD0');
    p.window.doDisableItem('ODB1');
    p.window.MyOnClick(id);
    const got = radios(p);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${page} ${id}: ${k}`);
    p.window.close();
  }
  for (const page of ['selprofiles.htm', 'selprofilsc_renew.htm', 'selprofilssl.htm']) {
    const p = await loadPage(page);
    const before = JSON.stringify(radios(p));
    p.window.MyOnClick('CARD1');
    assert.equal(JSON.stringify(radios(p)), before, page);
    p.window.close();
  }
});

test('renewal profile page continues to its keyword', async () => {
  const p = await loadPage('selprofilsc_renew.htm');
  pressKey(p, 13);
  p.$('btnContinue').click();
  assert.deepEqual(p.rec.navs, ['URL_GETRENEWPROFILE', 'URL_GETRENEWPROFILE']);
  p.window.close();
});

test('certificate selection: Add2CertList and GoNext', async () => {
  const cases = [
    // chosen, password 1, password 2, alerts, navigates
    [null, '', '', ['Certificate is not selected for renewal.'], false],
    ['1', '', '', [], true],
    ['1', 'abcd1234', 'abcd1234', [], true],
    ['1', 'abc', 'abc', ['Incorrect challenge password length. 4-32 characters are expected'], false],
    ['1', 'ab cd', 'ab cd', ['Only a restricted list of characters are expected.\n\nAllowed characters are:\nA,B,...,Z\na,b,...,z\n0,1,...,9'], false],
    ['1', 'abcd1234', '', ['Incorrect challenge password length. 4-32 characters are expected'], false],
    ['1', 'abcd1234', 'abcd1235', ['Passwords do not match.'], false],
  ];
  for (const [chosen, p1, p2, alerts, goes] of cases) {
    const p = await loadPage('selcert_renew.htm');
    assert.equal(p.window.Add2CertList('CN=Jan Novák', 'CN=Jex CA', '0'), true);
    assert.equal(p.window.Add2CertList('CN=<img src=x onerror=alert(1)>', 'CN=Jex CA 2', '1'), true);
    if (chosen !== null) p.$('MYCERT_LIST').value = chosen;
    setValue(p, 'RA_REVOKE_PASSWD', p1);
    setValue(p, 'RA_REVOKE_PASSWD2', p2);
    p.$('btnContinue').click();
    assert.deepEqual(p.rec.alerts, alerts, `${chosen} ${p1}/${p2}`);
    assert.deepEqual(p.rec.navs, goes ? ['URL_GETRENEWCERT'] : [], `${chosen} ${p1}/${p2}`);
    if (alerts[0] === 'Passwords do not match.') {
      assert.equal(p.$('RA_REVOKE_PASSWD').value, '');
      assert.equal(p.$('RA_REVOKE_PASSWD2').value, '');
      assert.equal(p.document.activeElement, p.$('RA_REVOKE_PASSWD'));
    }
    // The certificate texts stay text.
    assert.equal(p.document.querySelectorAll('img[src=x]').length, 0);
    assert.equal(p.$('MYCERT_LIST').options[1].text, 'CN=<img src=x onerror=alert(1)>');
    assert.equal(p.$('ISSUER_LIST').options[1].text, 'CN=Jex CA 2');
    p.window.close();
  }
  const p = await loadPage('selcert_renew.htm');
  p.window.Add2CertList('a', 'b', '7');
  p.$('MYCERT_LIST').value = '7';
  p.$('btnShowCert').click();
  assert.deepEqual(p.rec.navs, ['URL_SHOWRENEWCERT_7']);
  p.$('ISSUER_LIST').remove();
  assert.equal(p.window.Add2CertList('a', 'b', '8'), false);
  p.window.close();
});

test('summary: the inserted "Other settings" table is collapsed and toggles', async () => {
  const p = await loadPage('summary.htm');
  p.$('RA_TEMPLATE_HTML').innerHTML = '<fieldset><legend><a href="javascript:toggle_visibility(\'tbl2\',\'lnk1\');">' +
    '<div align="right" id="lnk1" name="lnk1">Other settings [+] Expand</div></a></legend>' +
    '<table class="TForm" name="tbl2" id="tbl2"><tr><td></td></tr><tr><td>a</td></tr><tr><td>b</td></tr></table></fieldset>';
  await new Promise((r) => setTimeout(r, 0)); // mutation observers run after the insertion
  const rows = () => [...p.$('tbl2').rows].map((r) => r.style.display);
  assert.deepEqual(rows(), ['', 'none', 'none']);
  p.window.toggle_visibility('tbl2', 'lnk1');
  assert.deepEqual(rows(), ['', '', '']);
  assert.equal(p.$('lnk1').textContent, 'Other settings [-] Collapse');
  p.$('btnCreate').click();
  assert.deepEqual(p.rec.navs, ['URL_CREATE_REQ']);
  p.window.close();
});

test('renewal summary: the sign buttons follow the agreement while it is shown', async () => {
  const p = await loadPage('summary_renew.htm');
  const state = () => [p.$('btnSumRenSignSave').disabled, p.$('btnSumRenSignSend').disabled];
  assert.deepEqual(state(), [true, true]);
  p.$('RA_REQ_AGREEMENT_CHECKBOX_PAPERS').click();
  assert.deepEqual(state(), [false, false]);
  p.$('RA_REQ_AGREEMENT_CHECKBOX_PAPERS').click();
  assert.deepEqual(state(), [true, true]);
  p.$('dataform2').classList.add('hidden_item'); // the application hides the agreement after load
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(state(), [false, false]);
  p.$('btnSumRenSignSave').click();
  p.$('btnSumRenSignSend').click();
  assert.deepEqual(p.rec.navs, ['URL_SIGNRENEWCERT_SAVE', 'URL_SIGNRENEWCERT_SEND']);
  p.window.close();
});

test('buttons of the other workflow pages', async () => {
  const cases = [
    ['selrequest.htm', 'btnBrowse', 'URL_SHOWFILEDIALOG'], ['selrequest.htm', 'btnContinue', 'URL_SENDRENEWCERT'],
    ['sendcert_review.htm', 'btnSend', 'URL_HTTPSSENDRENEWCERT'], ['appendix.htm', 'btnExit', 'URL_APP_EXIT'],
    ['appendix.htm', 'btnHome', 'URL_APP_GOHOME'],
  ];
  for (const [page, btn, url] of cases) {
    const p = await loadPage(page);
    p.$(btn).click();
    assert.deepEqual(p.rec.navs, [url], `${page} ${btn}`);
    p.window.close();
  }
});

test('profile pages submit their radios and hidden field with Enter and with Continue', async () => {
  const cases = [
    // page, radio clicked first (or null), query sent
    ['selprofilqc.htm', 'FOS1', 'action=request_qc?QC=0&FOS=1&CARD=0&ODB=0'],
    ['selprofilqd.htm', 'FOS3', 'action=request_qc?FOS=3&CARD=0&ODB=0'],
    ['selprofilsc.htm', null, 'action=request_sc?SC=0&CARD=0&ODB=0'],
    ['selprofilsc.htm', 'SC3', 'action=request_sc?SC=3&FOS=1&CARD=1&ODB=0'],
    ['selprofiles.htm', 'CARD1', 'action=request_es?QES=0&CARD=1&ODB=0'],
    ['selprofilssl.htm', 'SSL1', 'action=request_ssl?SSL=1&CARD=0&ODB=0'],
  ];
  for (const [page, click, query] of cases) {
    for (const how of ['enter', 'button']) {
      const p = await loadPage(page);
      if (click) p.$(click).click();
      if (how === 'enter') assert.equal(pressKey(p, 13).defaultPrevented, true, page);
      else p.$('btnContinue').click();
      assert.deepEqual(p.rec.submits, [query], `${page} ${click} ${how}`);
      // Every radio is enabled again for the submit.
      assert.equal(p.document.querySelectorAll('input[type=radio]:disabled').length, 0, page);
      p.window.close();
    }
  }
});

test('commercial profile page: SC0 after SC1 enables every dependent button again', async () => {
  const p = await loadPage('selprofilsc.htm');
  p.$('SC1').click();
  p.$('SC0').click();
  const got = radios(p);
  for (const id of ['FOS0', 'FOS1', 'FOS3', 'FOS5', 'FOS6', 'FOS2', 'FOS20', 'FOS21', 'CARD0', 'CARD1', 'ODB1', 'ODB0']) {
    assert.equal(got[id][1], 'E', id);
    assert.equal(p.$(id + 'T').style.color, 'rgb(76, 76, 76)', id + 'T');
  }
  assert.equal(got.FOS3, 'CE');
  p.$('SC1').click();
  assert.equal(p.$('FOS0T').style.color, 'rgb(136, 136, 136)', 'a disabled button greys its label');
  p.window.close();
});

test('certificate selection: Enter runs the same checks, View Certificate needs a choice', async () => {
  const p = await loadPage('selcert_renew.htm');
  p.$('btnShowCert').click();
  assert.deepEqual(p.rec.navs, [], 'nothing chosen, nothing shown');
  assert.equal(pressKey(p, 13, p.$('RA_REVOKE_PASSWD')).defaultPrevented, true);
  assert.deepEqual(p.rec.alerts, ['Certificate is not selected for renewal.']);
  p.window.Add2CertList('CN=A', 'CN=CA', '3');
  p.$('MYCERT_LIST').value = '3';
  p.$('RA_REVOKE_PASSWD').value = 'abcd';
  pressKey(p, 13);
  assert.deepEqual(p.rec.alerts.slice(1), ['Incorrect challenge password length. 4-32 characters are expected']);
  assert.equal(p.document.activeElement, p.$('RA_REVOKE_PASSWD2'));
  p.$('RA_REVOKE_PASSWD2').value = 'abcd';
  pressKey(p, 13);
  assert.deepEqual(p.rec.navs, ['URL_GETRENEWCERT']);
  assert.deepEqual([...p.$('ISSUER_LIST').options].map((o) => [o.value, o.text]), [['3', 'CN=CA']]);
  p.window.close();
});
