'use strict';
// The data pages' own scripts: checks before Continue, Enter, dependent
// fields, lists and the functions the application calls.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, setValue, pressKey } = require('./harness');

const MUST = 'Field highlighted in red colour must be filled in!';
const BADCHAR = 'There appeared disallowed character in red colour field!';
const PWLEN = 'Incorrect challenge password length. 4-32 characters are expected';

// Fills the fields, presses Continue, and compares alerts, navigations and the focused field.
async function runCase(pageName, fields, want, setup) {
  const p = await loadPage(pageName);
  if (setup) setup(p);
  for (const [id, v] of Object.entries(fields)) setValue(p, id, v);
  p.$('btnContinue').click();
  const label = `${pageName} ${JSON.stringify(fields)}`;
  assert.deepEqual(p.rec.alerts, want.alerts || [], label);
  assert.deepEqual(p.rec.navs, want.nav ? [want.nav] : [], label);
  if (want.focus) assert.equal(p.document.activeElement?.id, want.focus, label + ' focus');
  return p;
}

test('data_qc: GoNext checks in their order', async () => {
  const ok = { RA_REVOKE_PASSWD: 'abcd1234' };
  const cases = [
    [{}, { alerts: [MUST], focus: 'RA_REVOKE_PASSWD' }],
    [{ ...ok }, { nav: 'URL_DATACHECK' }],
    [{ ...ok, RA_ANS_EMAIL: 'jan@' }, { alerts: ['E-mail  address is not entered correct!'], focus: 'RA_ANS_EMAIL' }],
    [{ ...ok, RA_ANS_EMAIL: 'jan@example.com' }, { nav: 'URL_DATACHECK' }],
    [{ ...ok, RA_SECDEV: '10.1.1.1' }, { alerts: ['CN contains the IP address!'] }],
    [{ ...ok, RA_ES: 'seal.example.com' }, { alerts: ['CN contains the domain address!'] }],
    [{ ...ok, RA_O: 'example.com', RA_PS: 'a.example.org' }, { alerts: ['CN contains the domain address!'] }],
    [{ ...ok, RA_SN2: 'AB1' }, { alerts: ['IDC/PAS number is not listed correctly!'] }],
    [{ ...ok, RA_ORG_ID: '12' }, { alerts: ['Organization identifier is not listed correctly!'] }],
    [{ RA_REVOKE_PASSWD: 'ab-cd' }, { alerts: ['Only a restricted list of characters are expected.\n\nAllowed characters are:\nA,B,...,Z\na,b,...,z\n0,1,...,9'], focus: 'RA_REVOKE_PASSWD' }],
    [{ RA_REVOKE_PASSWD: 'abc' }, { alerts: [PWLEN] }],
    // No character check on this page.
    [{ ...ok, RA_STREET: 'Hlavní #5; <x>' }, { nav: 'URL_DATACHECK' }],
  ];
  for (const [fields, want] of cases) (await runCase('data_qc.htm', fields, want)).window.close();
  // A visible mandatory field is refused; the same field in a hidden block is not.
  const p = await runCase('data_qc.htm', ok, { alerts: [MUST], focus: 'RA_NAME' }, (q) => {
    q.$('RA_PERSON_B').classList.remove('hidden_item');
    q.$('RA_NAME').className = 'mandatory';
  });
  assert.equal(p.$('RA_NAME').style.backgroundColor, 'rgb(255, 192, 192)');
  p.window.close();
});

test('Enter runs Continue on every data page and is always swallowed', async () => {
  const cases = [['data_qc.htm', 'URL_DATACHECK'], ['data_qmc.htm', 'URL_DATACHECK'], ['data_sc.htm', 'URL_DATACHECK'],
    ['data_sc_exp.htm', 'URL_DATACHECK'], ['data_ssl.htm', 'URL_DATACHECK'], ['data_ss.htm', 'URL_DATACHECK'],
    ['data_renew.htm', 'URL_CREATE_RENEW_REQ'], ['data_persinf.htm', 'URL_PERSINFCHECK']];
  for (const [page, url] of cases) {
    const p = await loadPage(page);
    const failing = pressKey(p, 13, p.document.querySelector('input[type=text]'));
    assert.equal(failing.defaultPrevented, true, page);
    const other = pressKey(p, 65);
    assert.equal(other.defaultPrevented, false, page);
    // Make the page pass its own checks, then Enter navigates.
    const fill = {
      'data_qc.htm': { RA_REVOKE_PASSWD: 'abcd' }, 'data_sc.htm': { RA_REVOKE_PASSWD: 'abcd' },
      'data_sc_exp.htm': { RA_REVOKE_PASSWD: 'abcd', RA_KEY_NAME: 'key1' },
      'data_ssl.htm': { RA_REVOKE_PASSWD: 'abcd', RA_CN_NAME: 'www.example.com' },
      'data_ss.htm': { RA_REVOKE_PASSWD: 'abcd', RA_PEM_REQ: 'x' },
      'data_qmc.htm': { RA_REVOKE_PASSWD: 'abcd', MANDATARY_NAME: 'Ján', MANDATARY_SURNAME: 'Novák', MANDATARY_SN2_VALUE: 'AB123',
        MANDANTOR_O: 'Mesto', MANDANTOR_SN_VALUE: '123' },
    }[page] || {};
    for (const [id, v] of Object.entries(fill)) setValue(p, id, v);
    p.rec.alerts.length = 0;
    p.rec.navs.length = 0; // pages without a required field already went on
    pressKey(p, 13, p.document.querySelector('textarea') || p.document.body);
    assert.deepEqual(p.rec.alerts, [], page);
    assert.deepEqual(p.rec.navs, [url], page);
    p.window.close();
  }
});

test('data_qc: identity-document list follows the country', async () => {
  const p = await loadPage('data_qc.htm');
  const opts = () => [...p.$('RA_TYPEID').options].map((o) => o.value);
  const choose = (c) => { p.$('RA_COUNTRY').value = c; p.$('RA_COUNTRY').click(); };
  assert.equal(p.$('RA_COUNTRY').value, 'CZ');
  assert.deepEqual(opts(), ['PAS', 'IDC'], 'after load: the list for the default country');
  choose('DE');
  assert.deepEqual(opts(), ['PAS', 'IDC']);
  choose('SK');
  assert.deepEqual(opts(), ['PNO']);
  assert.equal(p.$('RA_NUMID_MSG').textContent, 'Birth number');
  choose('AT');
  assert.deepEqual(opts(), ['PAS', 'IDC']);
  assert.equal(p.$('RA_NUMID_MSG').textContent, 'The type and number of identity document');
  p.window.removeSelectOptions('RA_TYPEID');
  p.window.CreateTypeIDSelect('ALL');
  assert.deepEqual(opts(), ['PNO', 'PAS', 'IDC']);
  p.window.CreateTypeIDSelect('SK');
  assert.deepEqual(opts(), ['PNO', 'PAS', 'IDC'], 'a list with options stays');
  p.$('RA_TYPEID').value = 'PAS';
  p.$('RA_TYPEID').dispatchEvent(new p.window.Event('change'));
  assert.equal(p.$('RA_NUMID_MSG').textContent, 'The type and number of identity document');
  p.window.close();
});

test('data_qc: government certificate and smart-card logon switches', async () => {
  const p = await loadPage('data_qc.htm');
  assert.ok(p.$('RA_GOVSK').classList.contains('hidden_item'));
  assert.ok(p.$('RA_NUMID').classList.contains('optional'));
  p.$('RA_GOVSK_CERT').click();
  assert.ok(!p.$('RA_GOVSK').classList.contains('hidden_item'));
  assert.ok(p.$('RA_NUMID').classList.contains('mandatory'));
  assert.ok(!p.$('RA_TYPEID').classList.contains('hidden_item'), 'shown for CZ');
  assert.equal(p.$('RA_SN2_B').style.display, 'none');
  p.$('RA_REVOKE_PASSWD').value = 'abcd';
  p.$('btnContinue').click();
  assert.deepEqual(p.rec.alerts, [MUST], 'the identity number is now required');
  p.$('RA_COUNTRY').value = 'SK';
  p.$('RA_COUNTRY').click();
  assert.ok(p.$('RA_TYPEID').classList.contains('hidden_item'), 'hidden for SK');
  p.$('RA_GOVSK_CERT').click();
  assert.ok(p.$('RA_GOVSK').classList.contains('hidden_item'));
  assert.ok(p.$('RA_NUMID').classList.contains('optional'));
  assert.equal(p.$('RA_SN2_B').style.display, '');
  assert.ok(p.$('RA_SN2_B').classList.contains('hidden_item'), 'a block the application hid stays hidden');

  assert.equal(p.$('RA_ANS_UPN_B').style.display, 'none');
  p.$('RA_EXTKEY_SMARTCARDLOGIN').disabled = false;
  p.$('RA_EXTKEY_SMARTCARDLOGIN').click();
  assert.equal(p.$('RA_ANS_UPN_B').style.display, '');
  p.window.close();
});

test('data_qc: organisation select, CSP change, collapsing, auto-completion', async () => {
  const p = await loadPage('data_qc.htm');
  p.window.addSelectOption('RA_O_SELECT', '1', 'Example <Ltd.>', 'false');
  p.window.addSelectOption('RA_O_SELECT', '2', 'Other a.s.', 'true');
  assert.equal(p.$('RA_O').value, 'Other a.s.');
  p.$('RA_TEMPL_CSP_LIST').innerHTML = '<select id="RA_CSP_LIST" class="mandatory" onChange="OnChangeCSP()" >\n' +
    '<option value="0">OS Windows</option>\n<option value="1"selected>Sorvat CSP / Čipová karta Jex </option>\n</select>\n';
  p.$('RA_CSP_LIST').selectedIndex = 0;
  p.$('RA_CSP_LIST').dispatchEvent(new p.window.Event('change'));
  assert.deepEqual(p.rec.navs, ['URL_ONCHANGE_CSP_0']);

  const rows = () => [...p.$('tbl1').rows].slice(1).map((r) => r.style.display);
  assert.ok(rows().every((d) => d === 'none'), 'collapsed after load');
  p.window.toggle_visibility('tbl1', 'RA_ADDR_TITLE');
  assert.ok(rows().every((d) => d === ''));
  assert.equal(p.$('RA_ADDR_TITLE').textContent, 'Address [-] Collapse');
  p.window.toggle_visibility('tbl1', 'RA_ADDR_TITLE');
  p.window.setCollapsable('tbl1', 'FALSE');
  assert.ok(rows().every((d) => d === ''), 'FALSE expands at once');
  p.window.toggle_visibility('tbl1', 'RA_ADDR_TITLE');
  assert.ok(rows().every((d) => d === ''), 'and it stays expanded');
  p.window.setCollapsable('tbl1', 'TRUE');
  p.window.toggle_visibility('tbl1', 'RA_ADDR_TITLE');
  assert.ok(rows().every((d) => d === 'none'));

  p.window.insertAutoCompletionRule('RA_CN_NAME', "RA_TITLE1+RA_NAME+RA_SURNAME+RA_TITLE2+'(QC)'");
  for (const [id, v] of [['RA_TITLE1', 'Ing.'], ['RA_NAME', 'Jan'], ['RA_SURNAME', 'Novák'], ['RA_TITLE2', 'Ph.D.']]) {
    p.$(id).value = v;
    p.$(id).dispatchEvent(new p.window.Event('input'));
  }
  assert.equal(p.$('RA_CN_NAME').value, 'Ing. Jan Novák, Ph.D. (QC)');
  p.$('OrgSKIDTypePrimaryID_VALUE').value = 'x';
  assert.deepEqual([...p.$('OrgSKIDTypePrimaryID_Type').options].map((o) => [o.value, o.text]),
    [['NTR', 'Identifikačné číslo organizácie (IČO)'], ['SZ:', 'Identifikátor štatistického úradu']]);
  assert.deepEqual([...p.$('OrgSKIDTypeOptionalID_Type').options].map((o) => o.value), ['', 'VAT']);
  p.window.close();
});

test('data_qmc: checks, identity types and personal number', async () => {
  const fill = { RA_REVOKE_PASSWD: 'abcd', MANDATARY_NAME: 'Ján', MANDATARY_SURNAME: 'Novák', MANDATARY_SN2_VALUE: 'AB123',
    MANDANTOR_O: 'Mesto', MANDANTOR_SN_VALUE: '123' };
  const cases = [
    [{}, { alerts: [MUST], focus: 'MANDATARY_NAME' }],
    [{ ...fill }, { nav: 'URL_DATACHECK' }],
    [{ ...fill, MANDATE_TYPE_TEXTBOX: '12a' }, { alerts: ['Typ mandátu je ve špatném formátu - zadejte 4 číslice!'] }],
    [{ ...fill, MANDATE_TYPE_TEXTBOX: '0123' }, { nav: 'URL_DATACHECK' }],
    [{ ...fill, RA_REVOKE_PASSWD: 'abc' }, { alerts: [PWLEN] }],
  ];
  for (const [fields, want] of cases) (await runCase('data_qmc.htm', fields, want)).window.close();

  const p = await loadPage('data_qmc.htm');
  assert.equal(p.document.activeElement.id, 'MANDATARY_NAME');
  const types = () => [...p.$('MANDATARY_SN2_TYPE').options].map((o) => o.value);
  assert.deepEqual(types(), ['IDC', 'PAS']);
  p.window.setIDC_SP();
  p.window.setIDIndex('SP');
  p.window.setPno();
  p.$('MANDATARY_COUNTRY').value = 'SK';
  p.$('MANDATARY_COUNTRY').click();
  assert.deepEqual(types(), ['IDC', 'PAS', 'SP']);
  assert.equal(p.$('MANDATARY_SN2_TYPE').value, 'SP');
  assert.ok(!p.$('MANDATARY_SN_VALUE_BLOCK').classList.contains('hidden_item'));
  assert.ok(p.$('MANDATARY_SN_VALUE').classList.contains('mandatory'));
  p.$('MANDATARY_SN_VALUE').value = '7001011234';
  p.window.setIDIndex('PAS');
  p.$('MANDATARY_COUNTRY').value = 'CZ';
  p.$('MANDATARY_COUNTRY').click();
  assert.equal(p.$('MANDATARY_SN2_TYPE').value, 'PAS');
  assert.ok(p.$('MANDATARY_SN_VALUE_BLOCK').classList.contains('hidden_item'));
  assert.ok(p.$('MANDATARY_SN_VALUE').classList.contains('optional'));
  assert.equal(p.$('MANDATARY_SN_VALUE').value, '');
  p.$('MANDATARY_COUNTRY').value = 'DE';
  p.$('MANDATARY_COUNTRY').click();
  assert.equal(p.$('MANDATARY_SN2_TYPE').value, 'PAS', 'CZ to DE keeps the list');
  p.window.close();
});

test('data_qmc: organisation lists and identifier description', async () => {
  const p = await loadPage('data_qmc.htm');
  const d = () => p.$('MANDATARY_ORGANIZATION_ID_VALUE_DESCRIPTION').textContent;
  assert.deepEqual([...p.$('MANDATARY_ORGANIZATION_ID_TYPE').options].map((o) => o.value), ['VAT', 'NTR']);
  p.$('MANDATARY_ORGANIZATION_ID_TYPE').value = 'NTR';
  p.$('MANDATARY_ORGANIZATION_ID_TYPE').dispatchEvent(new p.window.Event('change'));
  assert.equal(d(), 'Identifikačné číslo organizácie (IČO)');
  p.window.addSelectOption('MANDATARY_ORGANIZATION_ID_TYPE', 'SZ:', 'SZ', 'true');
  p.$('MANDATARY_ORGANIZATION_ID_TYPE').dispatchEvent(new p.window.Event('change'));
  assert.equal(d(), 'SZ: Identifikátor štatistického úradu');
  p.window.addSelectOption('MANDATARY_ORGANIZATION_ID_TYPE', 'X', 'X', 'true');
  p.$('MANDATARY_ORGANIZATION_ID_TYPE').dispatchEvent(new p.window.Event('change'));
  assert.equal(d(), 'SZ: Identifikátor štatistického úradu', 'another value leaves it');

  p.window.addSelectOption('MANDATARY_O_SELECT', '11111111', 'Úrad A', 'true');
  assert.equal(p.$('MANDATARY_O').value, 'Úrad A');
  assert.equal(p.$('MANDATARY_ORGANIZATION_ID_VALUE').value, '');
  p.window.setSN3_selectValueFromList();
  p.window.setOrgAndSN_from_mandatary();
  p.window.addSelectOption('MANDATARY_O_SELECT', '22222222', 'Úrad B', 'true');
  assert.equal(p.$('MANDATARY_ORGANIZATION_ID_VALUE').value, '22222222');
  assert.equal(p.$('MANDANTOR_O').value, 'Úrad B');
  assert.equal(p.$('MANDANTOR_SN_VALUE').value, '22222222');
  p.window.addSelectOption('MANDANTOR_O_SELECT', '333', 'Mesto C', 'true');
  assert.equal(p.$('MANDANTOR_O').value, 'Mesto C');
  assert.equal(p.$('MANDANTOR_SN_VALUE').value, '22222222');
  p.window.setMandatorSN_selectValueFromList();
  p.window.addSelectOption('MANDANTOR_O_SELECT', '444', 'Mesto D', 'true');
  assert.equal(p.$('MANDANTOR_SN_VALUE').value, '444');
  p.$('MANDANTOR_O_SELECT').selectedIndex = -1;
  p.$('MANDANTOR_O_SELECT').onchange(); // nothing chosen: ignored

  const rows = () => [...p.$('tbl1').rows].slice(1).map((r) => r.style.display);
  assert.ok(rows().every((x) => x === 'none'));
  assert.equal(p.$('RA_ADDR_TITLE').textContent, 'Adresa [+] Rozbaliť');
  p.window.toggle_visibility('tbl1', 'RA_ADDR_TITLE');
  assert.equal(p.$('RA_ADDR_TITLE').textContent, 'Adresa [-] Zbaliť');
  p.window.toggle_visibility('tbl1', 'RA_ADDR_TITLE');
  p.window.setCollapsable('tbl1', '');
  assert.ok(rows().every((x) => x === ''), 'an empty state expands');
  p.window.setCollapsable('tbl1', 'anything');
  p.window.toggle_visibility('tbl1', 'RA_ADDR_TITLE');
  assert.ok(rows().every((x) => x === 'none'), 'a non-empty state is collapsible');
  p.window.close();
});

test('data_sc and data_sc_exp: string type decides the character check', async () => {
  for (const page of ['data_sc.htm', 'data_sc_exp.htm']) {
    const base = page === 'data_sc.htm' ? { RA_REVOKE_PASSWD: 'abcd' } : { RA_REVOKE_PASSWD: 'abcd', RA_KEY_NAME: 'k' };
    // The application shows the person block for a natural person.
    const person = (p) => p.$(page === 'data_sc.htm' ? 'RA_PERSON_B' : 'RA_CN_NAME_B').classList.remove('hidden_item');
    const utf8 = (p) => { person(p); p.document.getElementsByName('RA_CHARSET')[0].value = '13'; };
    const cases = [
      [{ ...base, RA_NAME: 'Jan' }, { nav: 'URL_DATACHECK' }, person],
      [{ ...base, RA_NAME: 'Jan ☺' }, { alerts: [BADCHAR], focus: 'RA_NAME' }, person],
      [{ ...base, RA_NAME: 'Jan ☺' }, { nav: 'URL_DATACHECK' }, utf8],
      [{ ...base, RA_CN_CORP: 'www.example.com' }, { alerts: ['CN contains the domain address!'], focus: 'RA_CN_CORP' }],
      [{ ...base, RA_CN_CORP: 'Server1' }, { nav: 'URL_DATACHECK' }],
      [{ ...base, RA_ANS_EMAIL: 'x' }, { alerts: ['E-mail  address is not entered correct!'] }],
      [{ ...base, RA_SN2: '1' }, { alerts: ['IDC/PAS number is not listed correctly!'], focus: 'RA_SN2' }],
      [{ ...base, RA_ORG_ID: '1' }, { alerts: ['Organization identifier is not listed correctly!'], focus: 'RA_ORG_ID' }],
      [{ ...base, RA_REVOKE_PASSWD: 'a b c' }, { alerts: ['Only a restricted list of characters are expected.\n\nAllowed characters are:\nA,B,...,Z\na,b,...,z\n0,1,...,9'] }],
    ];
    for (const [fields, want, setup] of cases) (await runCase(page, fields, want, setup)).window.close();
    const p = await loadPage(page);
    assert.ok([...p.$('RA_PERSONAL_ADDRESS_B').rows].slice(1).every((r) => r.style.display === 'none'), page);
    p.window.addSelectOption('RA_COMPANY_NAME_SELECT', 'x', 'Example a.s.', 'true');
    assert.equal(p.$('RA_COMPANY_NAME').value, 'Example a.s.');
    p.window.setCollapsable('RA_PERSONAL_ADDRESS_B', 'FALSE');
    assert.ok([...p.$('RA_PERSONAL_ADDRESS_B').rows].every((r) => r.style.display === ''), page);
    p.window.close();
  }
});

test('data_ssl: domain rules of the common name and the DNS names', async () => {
  const pw = { RA_REVOKE_PASSWD: 'abcd' };
  const utf8 = (p) => { p.document.getElementsByName('RA_CHARSET')[0].value = '13'; };
  const cases = [
    [{ ...pw }, { alerts: ['Finding of first level domian from the specified DNS name (CN) failed!'] }],
    [{ ...pw, RA_CN_NAME: 'www.example.com' }, { nav: 'URL_DATACHECK' }],
    // The character check of the printable string type refuses "*" before the domain rules see it.
    [{ ...pw, RA_CN_NAME: '*.example.com' }, { alerts: [BADCHAR], focus: 'RA_CN_NAME' }],
    [{ ...pw, RA_CN_NAME: '*.example.com' }, { alerts: ['CN includes an asterisk!'], focus: 'RA_CN_NAME' }, utf8],
    [{ ...pw, RA_CN_NAME: 'bad_name.example.com' }, { alerts: ['CN is in the wrong format!'], focus: 'RA_CN_NAME' }],
    [{ ...pw, RA_CN_NAME: 'example.com' }, { nav: 'URL_DATACHECK' }],
    [{ ...pw, RA_CN_NAME: 'www.example.com', RA_ANS_DNSNAME2: 'a.example.com', RA_ANS_DNSNAME4: 'b.example.com' },
      { alerts: ['DNS 4 is not filled continuously!'], focus: 'RA_ANS_DNSNAME4' }],
    [{ ...pw, RA_CN_NAME: 'www.example.com', RA_ANS_DNSNAME2: 'www.example.com' },
      { alerts: ['DNS 2 is not at least third level of domains!'], focus: 'RA_ANS_DNSNAME2' }],
    [{ ...pw, RA_CN_NAME: 'www.example.com', RA_ANS_DNSNAME2: 'a.example.com', RA_ANS_DNSNAME3: 'mail.other.org' },
      { alerts: ['3. the DNS name is not the same as the second level domain name filled in CN!'], focus: 'RA_ANS_DNSNAME3' }],
    [{ ...pw, RA_CN_NAME: 'www.example.com', RA_ANS_DNSNAME2: 'a*.example.com' }, { alerts: ['DNS 2 includes an asterisk!'] }, utf8],
    [{ ...pw, RA_CN_NAME: 'www.example.com', RA_ANS_DNSNAME10: 'x..example.com' }, { alerts: ['DNS 10 is in the wrong format!'] }],
    [{ ...pw, RA_CN_NAME: 'www.example.com', RA_ANS_DNSNAME2: 'a.example.com', RA_ANS_DNSNAME3: 'b.c.example.com' },
      { nav: 'URL_DATACHECK' }],
    [{ RA_CN_NAME: 'www.example.com', RA_REVOKE_PASSWD: 'ab' }, { alerts: [PWLEN] }],
    [{ ...pw, RA_CN_NAME: 'www.example.com', RA_COMPANY_NAME: 'Firma ☺' }, { alerts: [BADCHAR] }],
  ];
  for (const [fields, want, setup] of cases) {
    const p = await runCase('data_ssl.htm', fields, want, setup);
    assert.equal(p.$('RA_ANS_DNSNAME1').value, p.$('RA_CN_NAME').value, 'the first DNS name repeats the CN');
    p.window.close();
  }
  const p = await loadPage('data_ssl.htm');
  p.$('RA_CN_NAME').value = 'web.example.com';
  p.$('RA_CN_NAME').dispatchEvent(new p.window.Event('change'));
  assert.equal(p.$('RA_ANS_DNSNAME1').value, 'web.example.com');
  const rows = () => [...p.$('tbl1').rows].map((r) => r.style.display);
  assert.deepEqual(rows().slice(0, 2), ['', 'none'], 'the DNS table starts collapsed when DNS 2 is empty');
  p.window.setCollapsable('tbl1', 'FALSE');
  assert.ok(rows().every((x) => x === ''));
  p.window.close();
});

test('data_renew, data_persinf and data_ss', async () => {
  (await runCase('data_renew.htm', {}, { nav: 'URL_CREATE_RENEW_REQ' })).window.close();
  (await runCase('data_renew.htm', { RA_ANS_EMAIL: 'not checked here' }, { nav: 'URL_CREATE_RENEW_REQ' })).window.close();
  (await runCase('data_renew.htm', {}, { alerts: [MUST], focus: 'RA_NAME' }, (p) => {
    p.$('RA_FORM_NAMES').classList.remove('hidden_item');
    p.window.ReplaceClassName('RA_NAME', 'optional', 'mandatory');
  })).window.close();
  (await runCase('data_persinf.htm', { RA_NAME: 'Jan', RA_CITY: 'Brno-střed' }, { nav: 'URL_PERSINFCHECK' })).window.close();
  (await runCase('data_persinf.htm', { RA_STREET: 'Hlavní; 5' }, { alerts: [BADCHAR], focus: 'RA_STREET' })).window.close();
  (await runCase('data_persinf.htm', { RA_PSC: '123456' }, { alerts: ['Field highlighted in red colour is too long (6). Maximum length is 5'] })).window.close();

  const pem = '-----BEGIN NEW CERTIFICATE REQUEST-----\nMIIB\n-----END NEW CERTIFICATE REQUEST-----';
  const ss = [
    [{}, { alerts: [MUST], focus: 'RA_REVOKE_PASSWD' }],
    [{ RA_REVOKE_PASSWD: 'abcd' }, { alerts: [MUST], focus: 'RA_PEM_REQ' }],
    [{ RA_REVOKE_PASSWD: 'abcd', RA_PEM_REQ: pem, RA_ANS_EMAIL: 'x@y' }, { alerts: ['E-mail  address is not entered correct!'] }],
    [{ RA_REVOKE_PASSWD: 'abcd', RA_PEM_REQ: pem }, { nav: 'URL_DATACHECK' }],
  ];
  for (const [fields, want] of ss) (await runCase('data_ss.htm', fields, want)).window.close();
  const p = await loadPage('data_ss.htm');
  assert.equal(p.document.activeElement.id, 'RA_PEM_REQ');
  p.$('RA_PEM_REQ').value = pem;
  const ev = pressKey(p, 13, p.$('RA_PEM_REQ'));
  assert.equal(ev.defaultPrevented, true, 'Enter does not add a line');
  assert.equal(p.$('RA_PEM_REQ').value, pem, 'line breaks are kept');
  p.window.close();
});

const EMAIL = 'E-mail  address is not entered correct!';
const CHARS = 'Only a restricted list of characters are expected.\n\nAllowed characters are:\nA,B,...,Z\na,b,...,z\n0,1,...,9';

// Every check fails at once; mending the reported field one by one shows the
// order of the checks and that each stops the page.
async function peel(page, bad, steps, setup) {
  const fields = { ...bad };
  for (const [want, id, good] of steps) {
    const p = await runCase(page, fields, want, setup);
    p.window.close();
    if (id) fields[id] = good;
  }
}

test('GoNext runs its checks in their order on every data page', async () => {
  const fail = (alert, focus) => ({ alerts: [alert], focus });
  await peel('data_qc.htm',
    { RA_REVOKE_PASSWD: 'x'.repeat(33), RA_ANS_EMAIL: 'a@b', RA_SECDEV: '10.0.0.1', RA_ES: 'a.example.com',
      RA_PS: 'b.example.com', RA_CN_NAME: 'c.example.com', RA_O: 'd.example.com', RA_SN2: '1', RA_ORG_ID: '2' },
    [[fail('Field highlighted in red colour is too long (33). Maximum length is 32', 'RA_REVOKE_PASSWD'), 'RA_REVOKE_PASSWD', 'ab-c'],
      [fail(EMAIL, 'RA_ANS_EMAIL'), 'RA_ANS_EMAIL', 'a@b.cz'],
      [fail('CN contains the IP address!', 'RA_SECDEV'), 'RA_SECDEV', 'Server A'],
      [fail('CN contains the domain address!', 'RA_ES'), 'RA_ES', 'Pečať'],
      [fail('CN contains the domain address!', 'RA_PS'), 'RA_PS', 'Jan123'],
      [fail('CN contains the domain address!', 'RA_CN_NAME'), 'RA_CN_NAME', 'Zariadenie'],
      [fail('CN contains the domain address!', 'RA_O'), 'RA_O', 'Firma s.r.o.'],
      [fail('IDC/PAS number is not listed correctly!', 'RA_SN2'), 'RA_SN2', 'AB12345'],
      [fail('Organization identifier is not listed correctly!', 'RA_ORG_ID'), 'RA_ORG_ID', '12345678'],
      [fail(CHARS, 'RA_REVOKE_PASSWD'), 'RA_REVOKE_PASSWD', 'abcd'],
      [{ nav: 'URL_DATACHECK' }]]);

  for (const page of ['data_sc.htm', 'data_sc_exp.htm']) {
    const person = (p) => p.$(page === 'data_sc.htm' ? 'RA_PERSON_B' : 'RA_CN_NAME_B').classList.remove('hidden_item');
    await peel(page,
      { RA_REVOKE_PASSWD: '', ...(page === 'data_sc_exp.htm' ? { RA_KEY_NAME: 'k' } : {}), RA_NAME: 'Jan <b>', RA_ANS_EMAIL: 'x',
        RA_CN_CORP: '1.2.3.4', RA_SN2: 'a b', RA_ORG_ID: 'a b' },
      // The field checks go in document order: the name comes before the password.
      [[fail(BADCHAR, 'RA_NAME'), 'RA_NAME', 'Jan'],
        [fail(MUST, 'RA_REVOKE_PASSWD'), 'RA_REVOKE_PASSWD', 'abc'],
        [fail(EMAIL, 'RA_ANS_EMAIL'), 'RA_ANS_EMAIL', 'jan@example.com'],
        [fail('CN contains the IP address!', 'RA_CN_CORP'), 'RA_CN_CORP', 'Server1'],
        [fail('IDC/PAS number is not listed correctly!', 'RA_SN2'), 'RA_SN2', ''],
        [fail('Organization identifier is not listed correctly!', 'RA_ORG_ID'), 'RA_ORG_ID', ''],
        [fail(PWLEN, 'RA_REVOKE_PASSWD'), 'RA_REVOKE_PASSWD', 'abcd'],
        [{ nav: 'URL_DATACHECK' }]], person);
  }

  await peel('data_ssl.htm',
    { RA_REVOKE_PASSWD: 'ab', RA_CN_NAME: 'www.example.com', RA_ANS_DNSNAME2: 'a.example.com', RA_ANS_DNSNAME3: 'x.other.org',
      RA_ANS_DNSNAME5: 'www.example.com' },
    [[fail('3. the DNS name is not the same as the second level domain name filled in CN!', 'RA_ANS_DNSNAME3'), 'RA_ANS_DNSNAME3', ''],
      // DNS 4 empty: the next filled name is refused as a second-level name before the gap is reported.
      [fail('DNS 5 is not at least third level of domains!', 'RA_ANS_DNSNAME5'), 'RA_ANS_DNSNAME5', 'b.example.com'],
      [fail('DNS 5 is not filled continuously!', 'RA_ANS_DNSNAME5'), 'RA_ANS_DNSNAME5', ''],
      [fail(PWLEN, 'RA_REVOKE_PASSWD'), 'RA_REVOKE_PASSWD', 'abcd'],
      [{ nav: 'URL_DATACHECK' }]]);

  await peel('data_qmc.htm',
    { RA_REVOKE_PASSWD: 'a', MANDATARY_NAME: '', MANDATARY_SURNAME: 'Novák', MANDATARY_SN2_VALUE: 'AB123', MANDANTOR_O: 'Mesto',
      MANDANTOR_SN_VALUE: '123', MANDATE_TYPE_TEXTBOX: 'abc' },
    [[fail(MUST, 'MANDATARY_NAME'), 'MANDATARY_NAME', 'Ján'],
      [fail('Typ mandátu je ve špatném formátu - zadejte 4 číslice!', 'MANDATE_TYPE_TEXTBOX'), 'MANDATE_TYPE_TEXTBOX', '1234'],
      [fail(PWLEN, 'RA_REVOKE_PASSWD'), 'RA_REVOKE_PASSWD', 'abcd'],
      [{ nav: 'URL_DATACHECK' }]], (p) => p.$('MANDATE_TYPE_TEXTBOX_B').classList.remove('hidden_item'));

  await peel('data_ss.htm', { RA_REVOKE_PASSWD: '', RA_PEM_REQ: '', RA_ANS_EMAIL: 'x@' },
    [[fail(MUST, 'RA_REVOKE_PASSWD'), 'RA_REVOKE_PASSWD', 'abc'],
      [fail(MUST, 'RA_PEM_REQ'), 'RA_PEM_REQ', '-----BEGIN NEW CERTIFICATE REQUEST-----'],
      [fail(EMAIL, 'RA_ANS_EMAIL'), 'RA_ANS_EMAIL', ''],
      [fail(PWLEN, 'RA_REVOKE_PASSWD'), 'RA_REVOKE_PASSWD', 'abcd'],
      [{ nav: 'URL_DATACHECK' }]]);
});

test('validation rules from the configuration run inside the page checks', async () => {
  const p = await loadPage('data_qc.htm');
  p.window.addElementValidationRule('RA_ANS_EMAIL', '@example\\.com$', 'Use the company address.');
  p.window.addElementValidationRule('RA_ANS_EMAIL', '^[a-z.]+@', 'Lower case only.');
  p.window.addElementValidationRule('RA_ORG_ID', '(', 'broken expressions are left out');
  p.$('RA_REVOKE_PASSWD').value = 'abcd';
  for (const [mail, alerts, navs] of [['jan@other.cz', ['Use the company address.'], []],
    ['Jan@example.com', ['Lower case only.'], []], ['jan@example.com', [], ['URL_DATACHECK']]]) {
    p.rec.alerts.length = 0;
    p.$('RA_ANS_EMAIL').value = mail;
    p.$('btnContinue').click();
    assert.deepEqual(p.rec.alerts, alerts, mail);
    assert.deepEqual(p.rec.navs, navs, mail);
    if (alerts.length) assert.equal(p.document.activeElement.id, 'RA_ANS_EMAIL');
  }
  p.window.close();
});

test('CSP change navigates with the chosen index on every page with a CSP list', async () => {
  const csp = '<select id="RA_CSP_LIST" class="mandatory" onChange="OnChangeCSP()" >\n<option value="0">A</option>\n' +
    '<option value="1"selected>B</option>\n<option value="2">C</option>\n</select>\n';
  for (const page of ['data_qc.htm', 'data_qmc.htm', 'data_sc.htm', 'data_sc_exp.htm', 'data_ssl.htm', 'data_renew.htm']) {
    const p = await loadPage(page);
    p.$('RA_TEMPL_CSP_LIST').innerHTML = csp;
    assert.equal(p.$('RA_CSP_LIST').value, '1', page);
    p.$('RA_CSP_LIST').selectedIndex = 2;
    p.$('RA_CSP_LIST').dispatchEvent(new p.window.Event('change'));
    p.$('RA_CSP_LIST').selectedIndex = -1;
    p.window.OnChangeCSP();
    assert.deepEqual(p.rec.navs, ['URL_ONCHANGE_CSP_2'], page);
    p.window.close();
  }
});

test('setCollapsable: "FALSE" expands the table on every data page, in both call forms', async () => {
  const cases = [
    // page, table, link, state that keeps it collapsible, state that does not
    ['data_qc.htm', 'tbl1', 'RA_ADDR_TITLE', 'TRUE', 'FALSE'], ['data_sc.htm', 'RA_PERSONAL_ADDRESS_B', 'RA_ADDR_TITLE', 'TRUE', 'FALSE'],
    ['data_sc_exp.htm', 'RA_PERSONAL_ADDRESS_B', 'RA_ADDR_TITLE', 'TRUE', 'FALSE'], ['data_ssl.htm', 'tbl1', 'RA_ANS', 'TRUE', 'FALSE'],
    ['data_qmc.htm', 'tbl1', 'RA_ADDR_TITLE', 'FALSE', ''],
  ];
  for (const [page, tbl, lnk, keep, expand] of cases) {
    for (const call of [(w, s) => w.setCollapsable(tbl, s), (w, s) => w.setCollapsable(s)]) {
      const p = await loadPage(page);
      const hidden = () => [...p.$(tbl).rows].slice(1).filter((r) => r.style.display === 'none').length;
      const rows = p.$(tbl).rows.length - 1;
      assert.equal(hidden(), rows, `${page}: collapsed after load`);
      call(p.window, keep);
      assert.equal(hidden(), rows, `${page}: a collapsible state leaves it as it is`);
      call(p.window, expand);
      assert.equal(hidden(), 0, `${page}: expanded at once`);
      p.window.toggle_visibility(tbl, lnk);
      assert.equal(hidden(), 0, `${page}: and it stays expanded`);
      // Another table's rule does not touch this page's table.
      p.window.setCollapsable('tbl9', keep);
      p.window.toggle_visibility(tbl, lnk);
      assert.equal(hidden(), 0, `${page}: a rule for another table changes nothing`);
      p.window.close();
    }
  }
});

test('auto-completion on the mandated page joins its title after the name with a comma', async () => {
  const p = await loadPage('data_qmc.htm');
  p.window.insertAutoCompletionRule('MANDATARY_O', "RA_TITLE1+MANDATARY_NAME+MANDATARY_SURNAME+RA_TITLE2+'(mandát)'");
  for (const [id, v] of [['RA_TITLE1', 'Ing.'], ['MANDATARY_NAME', 'Ján'], ['MANDATARY_SURNAME', 'Novák'], ['RA_TITLE2', 'PhD.']]) {
    p.$(id).value = v;
    p.$(id).dispatchEvent(new p.window.Event('change'));
  }
  assert.equal(p.$('MANDATARY_O').value, 'Ing. Ján Novák, PhD. (mandát)');
  // The personal number is excluded: its changes rebuild nothing.
  p.window.insertAutoCompletionRule('RA_ANS_EMAIL', "MANDATARY_SN_VALUE+'@x'");
  p.$('MANDATARY_SN_VALUE').value = '123';
  p.$('MANDATARY_SN_VALUE').dispatchEvent(new p.window.Event('change'));
  assert.equal(p.$('RA_ANS_EMAIL').value, '');
  // Emptying the target rebuilds it.
  p.$('MANDATARY_O').value = '';
  p.$('MANDATARY_O').dispatchEvent(new p.window.Event('input'));
  assert.equal(p.$('MANDATARY_O').value, 'Ing. Ján Novák, PhD. (mandát)');
  p.window.close();
  // Pages without auto-completion ignore such rules.
  for (const page of ['data_renew.htm', 'data_ss.htm']) {
    const q = await loadPage(page);
    assert.equal(typeof q.window.insertAutoCompletionRule, 'undefined', page);
    q.window.close();
  }
});

test('typed values stay text: nothing from a field becomes markup or script', async () => {
  const evil = '<img src=x onerror="window.pwned=1">';
  const cases = [
    ['data_qc.htm', (p) => {
      p.window.insertAutoCompletionRule('RA_CN_NAME', "RA_NAME+'x'");
      p.$('RA_NAME').value = evil;
      p.$('RA_NAME').dispatchEvent(new p.window.Event('input'));
      assert.equal(p.$('RA_CN_NAME').value, evil + ' x');
      p.window.addSelectOption('RA_O_SELECT', evil, evil, 'true');
      assert.equal(p.$('RA_O').value, evil);
      p.$('RA_TYPEID').add(new p.window.Option(evil, evil));
      p.$('RA_TYPEID').value = evil;
      p.$('RA_TYPEID').dispatchEvent(new p.window.Event('change'));
    }],
    ['data_qmc.htm', (p) => {
      p.window.setSN3_selectValueFromList();
      p.window.setOrgAndSN_from_mandatary();
      p.window.addSelectOption('MANDATARY_O_SELECT', evil, evil, 'true');
      assert.equal(p.$('MANDANTOR_SN_VALUE').value, evil);
      p.window.addSelectOption('MANDATARY_ORGANIZATION_ID_TYPE', evil, evil, 'true');
      p.$('MANDATARY_ORGANIZATION_ID_TYPE').dispatchEvent(new p.window.Event('change'));
    }],
    ['data_ssl.htm', (p) => {
      p.$('RA_CN_NAME').value = evil;
      p.$('RA_CN_NAME').dispatchEvent(new p.window.Event('change'));
      assert.equal(p.$('RA_ANS_DNSNAME1').value, evil);
    }],
    ['data_sc.htm', (p) => { p.window.addSelectOption('RA_COMPANY_NAME_SELECT', '1', evil, 'true'); }],
  ];
  for (const [page, act] of cases) {
    const p = await loadPage(page);
    act(p);
    for (const f of p.document.querySelectorAll('input[type=text]')) if (!f.value) f.value = evil;
    p.$('btnContinue').click();
    pressKey(p, 13);
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(p.document.querySelectorAll('img[src=x]').length, 0, page);
    assert.equal(p.window.pwned, undefined, page);
    p.window.close();
  }
});

test('configured labels and examples replace the text but keep the help pictures', async () => {
  for (const page of ['data_qc.htm', 'data_qmc.htm', 'data_sc.htm', 'data_sc_exp.htm', 'data_ssl.htm', 'data_renew.htm', 'data_ss.htm',
    'data_persinf.htm']) {
    const p = await loadPage(page);
    const fields = [...p.document.querySelectorAll('tr input[id], tr select[id]')]
      .filter((e) => e.closest('tr').cells[0] !== e.closest('td') && e.closest('tr').cells[0].textContent.trim() !== '');
    assert.ok(fields.length >= 2, page);
    for (const f of fields) {
      const row = f.closest('tr');
      const helps = row.cells[0].querySelectorAll('img.img_help').length;
      p.window.ReplaceLabelText(f.id, 'Label <i>of</i> ' + f.id);
      const label = row.cells[0].querySelector('label');
      assert.ok(label, `${page}: ${f.id} has a label`);
      assert.equal(label.innerHTML, 'Label <i>of</i> ' + f.id, `${page}: ${f.id}`);
      assert.equal(row.cells[0].querySelectorAll('img.img_help').length, helps, `${page}: help picture of ${f.id} kept`);
      if (row.cells[row.cells.length - 1] === f.closest('td')) continue; // no example column in this row
      p.window.ReplaceExampleText(f.id, 'Example: X');
      assert.equal(row.cells[row.cells.length - 1].textContent, 'Example: X', `${page}: example of ${f.id}`);
    }
    p.window.close();
  }
});
