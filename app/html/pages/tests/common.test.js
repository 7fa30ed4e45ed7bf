'use strict';
// The shared page script, run in jsdom over small documents made here.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');
const { PAGES } = require('./harness');

const COMMON = fs.readFileSync(path.join(PAGES, 'common.js'), 'utf8');

function page(body) {
  const alerts = [];
  const dom = new JSDOM(`<!DOCTYPE html><html><head><style>.hidden_item{display:none}</style></head><body>${body}</body></html>`,
    { runScripts: 'dangerously' });
  const w = dom.window;
  w.alert = (m) => alerts.push(String(m));
  w.eval(COMMON);
  return { w, d: w.document, alerts, $: (id) => w.document.getElementById(id) };
}

test('pattern checks accept and refuse with their exact alerts', () => {
  const cases = [
    // function, argument, result, alert
    ['EmailCheck', 'jan.novak@example.com', true, null],
    ['EmailCheck', 'a_b-c@mail.example.cz', true, null],
    ['EmailCheck', 'jan@example', false, 'E-mail  address is not entered correct!'],
    ['EmailCheck', 'jan novak@example.com', false, 'E-mail  address is not entered correct!'],
    ['SN2Check', '', true, null],
    ['SN2Check', 'AB123', true, null],
    ['SN2Check', 'AB_12-34567890123456', true, null],
    ['SN2Check', 'AB12', false, 'IDC/PAS number is not listed correctly!'],
    ['SN2Check', 'AB 123', false, 'IDC/PAS number is not listed correctly!'],
    ['SN2Check', 'A'.repeat(21), false, 'IDC/PAS number is not listed correctly!'],
    ['OrgIDCheck', '12345678', true, null],
    ['OrgIDCheck', '1234', false, 'Organization identifier is not listed correctly!'],
    ['IPCheck', '10.0.0.255', true, null],
    ['IPCheck', '10.0.0.256', false, 'IP address is not entered correct!'],
    ['CNValidation', '', true, null],
    ['CNValidation', 'Jan Novák', true, null],
    ['CNValidation', '192.168.1.1', false, 'CN contains the IP address!'],
    ['CNValidation', 'www.example.com', false, 'CN contains the domain address!'],
  ];
  for (const [fn, arg, want, alert] of cases) {
    const p = page('');
    assert.equal(p.w[fn](arg), want, `${fn}(${arg})`);
    assert.deepEqual(p.alerts, alert ? [alert] : [], `${fn}(${arg}) alerts`);
  }
});

test('domain helpers', () => {
  const p = page('');
  const t = [
    ['IsValidSLDFormat', 'example.com', true], ['IsValidSLDFormat', 'www.example.com', true],
    ['IsValidSLDFormat', 'mail.example.com', false], ['IsValidSLDFormat', 'EXAMPLE.COM', true],
    ['IsValidDomainFormat', 'a.b.example.com', true], ['IsValidDomainFormat', 'a.b.c.example.com', false],
    ['IsValidDomainFormat', '-a.example.com', false], ['IsValidDomainFormat', 'my-host.example.museum', true],
    ['IsValidDomainFormat', 'example.c', false], ['IsValidDomainFormat', 'x'.repeat(64) + '.com', false],
    ['IsValidIpAddress', '1.2.3.4', true], ['IsValidIpAddress', '1.2.3', false], ['IsValidIpAddress', '1.2.3.1000', false],
  ];
  for (const [fn, arg, want] of t) assert.equal(p.w[fn](arg), want, `${fn}(${arg})`);
  assert.equal(p.w.GetTLD('mail.example.com'), 'example.com');
  assert.equal(p.w.GetTLD('example.com'), 'example.com');
  assert.equal(p.w.GetTLD('localhost'), null);
  assert.equal(p.w.IfFindVal('abc mandatory', 'mandatory'), true);
  assert.equal(p.w.IfFindVal(null, 'x'), false);
  assert.equal(p.w.IfFindVal('abc', ''), false);
});

test('TestValues marks, focuses and stops at the first failing field', () => {
  const long = 'x'.repeat(6);
  const cases = [
    // fields, char check, result, alert, refused id
    ['<input type="text" id="a" class="mandatory">', false, false, 'Field highlighted in red colour must be filled in!', 'a'],
    ['<input type="password" id="a" class="optional">', false, true, null, null],
    [`<input type="text" id="a" maxlength="5" value="${long}">`, false, false,
      'Field highlighted in red colour is too long (6). Maximum length is 5', 'a'],
    ['<input type="text" id="a" value="Jan; DROP">', true, false, 'There appeared disallowed character in red colour field!', 'a'],
    ['<input type="text" id="a" value="Jan; DROP">', false, true, null, null],
    ['<input type="text" id="a" jex_nocheck value="Jan; DROP">', true, true, null, null],
    ['<input type="text" id="a" value="Žluťoučký kůň, a.s. (Brno) \'x\' &quot;y&quot; @/_-:">', true, true, null, null],
    ['<input type="text" id="a" value="Ω">', true, false, 'There appeared disallowed character in red colour field!', 'a'],
    ['<input type="text" id="a" class="mandatory" value="x"><input type="text" id="b" class="mandatory">', false, false,
      'Field highlighted in red colour must be filled in!', 'b'],
    ['<div class="hidden_item"><input type="text" id="a" class="mandatory"></div>', false, true, null, null],
    ['<input type="checkbox" id="a" class="mandatory">', false, true, null, null],
  ];
  for (const [html, chk, want, alert, bad] of cases) {
    const p = page(html);
    assert.equal(p.w.TestValues('input', chk), want, html);
    assert.deepEqual(p.alerts, alert ? [alert] : [], html);
    if (bad) {
      assert.equal(p.$(bad).style.backgroundColor, 'rgb(255, 192, 192)', html);
      assert.equal(p.d.activeElement, p.$(bad), html);
    }
  }
  // A field that passes loses an earlier highlight, then its recorded rules apply.
  const p = page('<input type="text" id="a" value="abc" style="background-color:#FFC0C0">');
  p.w.addElementValidationRule('a', '^[0-9]+$', 'Digits only');
  assert.equal(p.w.TestValues('input', false), false);
  assert.deepEqual(p.alerts, ['Digits only']);
  p.$('a').value = '123';
  assert.equal(p.w.TestValues('input', false), true);
  assert.equal(p.$('a').style.backgroundColor, '');
  // A broken expression from the configuration is ignored; a missing element passes.
  p.w.addElementValidationRule('a', '([', 'never');
  assert.equal(p.w.validateElementRule('a'), true);
  assert.equal(p.w.validateElementRule('nothing'), true);
});

test('ChallengePasswordCheck', () => {
  const chars = 'Only a restricted list of characters are expected.\n\nAllowed characters are:\nA,B,...,Z\na,b,...,z\n0,1,...,9';
  const cases = [
    ['abcd', true, null], ['A'.repeat(32), true, null], ['Ab12', true, null],
    ['abc', false, 'Incorrect challenge password length. 4-32 characters are expected'],
    ['A'.repeat(33), false, 'Incorrect challenge password length. 4-32 characters are expected'],
    ['', false, 'Incorrect challenge password length. 4-32 characters are expected'],
    ['ab cd', false, chars], ['abčd', false, chars],
  ];
  for (const [v, want, alert] of cases) {
    const p = page('<input type="text" id="pw">');
    p.$('pw').value = v;
    assert.equal(p.w.ChallengePasswordCheck('pw'), want, v);
    assert.deepEqual(p.alerts, alert ? [alert] : [], v);
  }
  const p = page('');
  assert.equal(p.w.ChallengePasswordCheck('RA_X'), false);
  assert.deepEqual(p.alerts, ['Internal error, element name: RA_X']);
});

test('MandateTypeCheck', () => {
  for (const [v, want] of [['', true], ['1234', true], ['ab1234cd', true], ['12a34', false], ['123', false]]) {
    const p = page('<input type="text" id="m">');
    p.$('m').value = v;
    assert.equal(p.w.MandateTypeCheck('m'), want, v);
    assert.deepEqual(p.alerts, want ? [] : ['Typ mandátu je ve špatném formátu - zadejte 4 číslice!'], v);
  }
});

test('select helpers', () => {
  const p = page('<select id="s" onchange="window.changed = (window.changed || 0) + 1"><option value="a">1</option>' +
    '<option value="b">2</option><option value="a">3</option></select><select name="byname"></select>');
  p.w.RemoveSelectOption('s', 'a');
  assert.deepEqual([...p.$('s').options].map((o) => o.text), ['1', '2'], 'the last match goes');
  p.w.addSelectOption('s', 'c', '<b>x</b>', 'false');
  assert.equal(p.$('s').value, 'a');
  assert.equal(p.w.changed, undefined);
  p.w.addSelectOption('s', 'd', 'D', 'true');
  assert.equal(p.$('s').value, 'd');
  assert.equal(p.w.changed, 1);
  assert.equal(p.$('s').options[2].text, '<b>x</b>', 'option text stays text');
  assert.equal(p.$('s').getElementsByTagName('b').length, 0);
  p.w.removeSelectOptions('s');
  assert.equal(p.$('s').options.length, 0);
  p.w.addSelectOption('byname', '1024|12', 'k', 'true');
  assert.equal(p.d.getElementsByName('byname')[0].value, '1024|12', 'found by name');
  p.w.RemoveSelectOption('missing', 'x'); // no element: nothing happens
});

test('element helpers', () => {
  const p = page('<table><tr><td><label>Old</label></td><td><input id="f" type="text"></td><td>ex</td></tr>' +
    '<tr><td>Cell</td><td><input id="g" type="text"></td><td>ex2</td></tr></table>' +
    '<label id="lab">L</label><input type="checkbox" id="c"><span id="cT">label</span>' +
    '<div id="k" class="optional x"></div><p class="old one"></p><p class="old two"></p>');
  p.w.ReplaceLabelText('f', 'New <i>label</i>');
  assert.equal(p.d.querySelector('label').innerHTML, 'New <i>label</i>');
  p.w.ReplaceLabelText('g', 'Second');
  assert.equal(p.$('g').closest('tr').cells[0].textContent, 'Second');
  p.w.ReplaceLabelText('lab', 'Plain');
  assert.equal(p.$('lab').textContent, 'Plain');
  p.w.ReplaceExampleText('f', 'Example: 1');
  assert.equal(p.$('f').closest('tr').cells[2].textContent, 'Example: 1');
  p.w.SetMaxLength('f', '12');
  assert.equal(p.$('f').maxLength, 12);
  p.w.SetMaxLength('f', '0');
  assert.equal(p.$('f').maxLength, 12);
  p.w.SetErrHighlight('f', 'TRUE');
  assert.equal(p.$('f').style.backgroundColor, 'rgb(255, 192, 192)');
  assert.equal(p.d.activeElement, p.$('f'));
  p.w.SetErrHighlight('f', 'FALSE');
  assert.equal(p.$('f').style.backgroundColor, '');
  p.w.doDisableItem('c');
  assert.equal(p.$('c').disabled, true);
  assert.equal(p.$('cT').style.color, 'rgb(136, 136, 136)');
  p.w.doEnableItem('c');
  assert.equal(p.$('c').disabled, false);
  assert.equal(p.$('cT').style.color, 'rgb(76, 76, 76)');
  p.w.ReplaceClassName('k', 'optional', 'mandatory');
  assert.equal(p.$('k').className, 'mandatory x');
  p.w.ReplaceClassName('k', 'optional', 'mandatory');
  assert.equal(p.$('k').className, 'mandatory x');
  p.w.ReplaceClassName('k', 'absent', 'only');
  assert.equal(p.$('k').className, 'only');
  p.w.ReplaceAllClasses('old', 'new$&');
  assert.deepEqual([...p.d.querySelectorAll('p')].map((e) => e.className), ['new$& one', 'new$& two']);
  p.w.SetInnerHtml('k', '<b>x</b>');
  assert.equal(p.$('k').innerHTML, '<b>x</b>');
  p.w.SetClassName('k', 'z');
  assert.equal(p.$('k').className, 'z');
  p.w.SetElmVal('f', 'v');
  assert.equal(p.$('f').value, 'v');
  p.w.SetInnerHtml('none', 'x'); // a missing id is ignored
});

test('FindFirstTagName prefers a direct child', () => {
  const p = page('<div id="p"><span><b id="deep">1</b></span><b id="direct">2</b></div><div id="q"><span><i><b id="d2"></b></i></span></div>');
  assert.equal(p.w.FindFirstTagName(p.$('p'), 'b').id, 'direct');
  assert.equal(p.w.FindFirstTagName(p.$('q'), 'B').id, 'd2');
  assert.equal(p.w.FindFirstTagName(p.$('q'), 'table'), null);
});

test('country list: three groups, 249 ISO codes, CZ and SK first', () => {
  const p = page('<select id="c"></select>');
  p.w.InsertCountryList('c');
  const groups = [...p.$('c').querySelectorAll('optgroup')];
  assert.deepEqual(groups.map((g) => g.label), ['----------', '----------', '----------']);
  assert.deepEqual(groups.map((g) => g.querySelectorAll('option').length), [2, 46, 201]);
  const values = [...p.$('c').options].map((o) => o.value);
  assert.deepEqual(values.slice(0, 2), ['CZ', 'SK']);
  assert.equal(new Set(values).size, 249);
  assert.ok(values.every((v) => /^[A-Z]{2}$/.test(v)));
  assert.ok([...groups[1].querySelectorAll('option')].some((o) => o.value === 'US' && o.text === 'United States'));
  assert.equal(p.$('c').value, 'CZ');
});

test('InsertCountryListSelect and the writers insert where the script stands', () => {
  const p = page('');
  const d = p.d;
  const host = d.createElement('div');
  host.id = 'host';
  d.body.appendChild(host);
  const s = d.createElement('script');
  s.textContent = 'InsertCountryListSelect("RA_X", "RA_X", "window.clicked = 1", "mandatory"); InsertCAName(); InsertMailTo();';
  host.appendChild(s);
  const sel = p.$('RA_X');
  assert.equal(sel.parentNode, host);
  assert.equal(sel.className, 'mandatory');
  assert.equal(sel.options.length, 249);
  sel.click();
  assert.equal(p.w.clicked, 1);
  assert.match(host.textContent, /Jex/);
  assert.match(host.querySelector('a').getAttribute('href'), /^mailto:/);
});

test('SetFullWidth, SetHelpText2Img and the footer', () => {
  const p = page('<div id="ULVENT_B"></div><table><tr><td id="RENEW_A"></td></tr></table><img class="img_help" src="help.gif">' +
    '<img class="x img_help"><div id="divFooter">old</div>');
  p.w.SetFullWidth();
  assert.equal(p.$('RENEW_A').style.width, '100%');
  assert.equal(p.$('ULVENT_B').style.height, '350px');
  p.w.SetHelpText2Img();
  assert.deepEqual([...p.d.images].map((i) => i.title), ['Help', 'Help']);
  p.w.documentWriteCopyright();
  const links = p.$('divFooter').querySelectorAll('a.paticka_odkaz');
  assert.equal(links.length, 2);
  assert.ok([...links].every((a) => a.target === '_blank'));
  assert.match(p.$('divFooter').textContent, /^© /);
  // Without RENEW_A nothing changes.
  const q = page('<div id="ULVENT_B"></div>');
  q.w.SetFullWidth();
  assert.equal(q.$('ULVENT_B').style.height, '');
});

test('auto-completion joins literals and fields, the second title with a comma', () => {
  const p = page('<input type="text" id="RA_TITLE1"><input type="text" id="RA_NAME"><input type="text" id="RA_SURNAME">' +
    '<input type="text" id="RA_TITLE2"><input type="text" id="T">');
  p.w.jexAutoInsert('T', "'Ing.'+RA_NAME+RA_SURNAME+RA_TITLE2");
  const set = (id, v) => { p.$(id).value = v; p.w.jexAutoProcess(p.$(id), 'RA_TITLE2'); };
  set('RA_NAME', 'Jan');
  assert.equal(p.$('T').value, 'Ing. Jan');
  set('RA_SURNAME', '<b>Novák</b>');
  set('RA_TITLE2', 'Ph.D.');
  assert.equal(p.$('T').value, 'Ing. Jan <b>Novák</b>, Ph.D.');
  p.$('T').value = 'typed by hand';
  set('RA_TITLE1', 'x'); // not a source of the rule
  assert.equal(p.$('T').value, 'typed by hand');
  set('T', '');
  assert.equal(p.$('T').value, 'Ing. Jan <b>Novák</b>, Ph.D.', 'an emptied target is rebuilt');
  assert.equal(p.d.getElementsByTagName('b').length, 0, 'values never become markup');
});

test('collapsible tables keep the first row and swap the link text', () => {
  const p = page('<div id="L">Company address [+] Expand</div><table id="t"><tr><td>1</td></tr><tr><td>2</td></tr><tr><td>3</td></tr></table>');
  const rows = () => [...p.$('t').rows].map((r) => r.style.display);
  p.w.jexToggleTable('t', 'L', true);
  assert.deepEqual(rows(), ['', 'none', 'none']);
  assert.equal(p.$('L').textContent, 'Company address [+] Expand');
  p.w.jexToggleTable('t', 'L', true);
  assert.deepEqual(rows(), ['', '', '']);
  assert.equal(p.$('L').textContent, 'Company address [-] Collapse');
  p.w.jexToggleTable('t', 'L', true);
  p.w.jexToggleTable('t', 'L', false);
  assert.deepEqual(rows(), ['', '', ''], 'not collapsible: always expands');
  p.w.jexToggleTable('t', 'L', false);
  assert.deepEqual(rows(), ['', '', '']);
});
