'use strict';
// The birth-number field of every data page keeps what was typed whole: the
// usual "YYMMDD/XXXX" form and longer values reach the application's data
// check, which judges them, instead of being cut by the field or refused by
// the page's own length check.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, setValue } = require('./harness');

// What each page needs to pass its own checks.
const FILL = {
  'data_qc.htm': { RA_REVOKE_PASSWD: 'abcd' },
  'data_sc.htm': { RA_REVOKE_PASSWD: 'abcd' },
  'data_sc_exp.htm': { RA_REVOKE_PASSWD: 'abcd', RA_KEY_NAME: 'key1' },
  'data_qmc.htm': { RA_REVOKE_PASSWD: 'abcd', MANDATARY_NAME: 'Ján', MANDATARY_SURNAME: 'Novák',
    MANDATARY_SN2_VALUE: 'AB123', MANDANTOR_O: 'Mesto', MANDANTOR_SN_VALUE: '123' },
};

test('RA_RC keeps "YYMMDD/XXXX" and longer values whole up to the data check', async () => {
  const values = ['700101/1237', '7001011237', '700101/12375', ' 700101 / 1237 '];
  for (const [page, fill] of Object.entries(FILL)) {
    for (const value of values) {
      const p = await loadPage(page);
      // The binding shows the block for a person.
      p.$('RA_PERSONALNUM_B').classList.remove('hidden_item');
      const field = p.$('RA_RC');
      assert.ok(!(field.maxLength > 0 && field.maxLength < 64), `${page}: RA_RC cuts at ${field.maxLength}`);
      for (const [id, v] of Object.entries(fill)) setValue(p, id, v);
      setValue(p, 'RA_RC', value);
      p.$('btnContinue').click();
      const label = `${page} ${JSON.stringify(value)}`;
      assert.deepEqual(p.rec.alerts, [], label);
      assert.deepEqual(p.rec.navs, ['URL_DATACHECK'], label);
      assert.equal(field.value, value, label);
      p.window.close();
    }
  }
});
