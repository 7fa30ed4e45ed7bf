'use strict';
// The home page's layout contract with SetFullWidth: without renewals the
// new-request cell takes the whole width of its row, which must hold nothing
// else the user still sees (the layout itself is measured in the real view).
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');

test('a full-width new-request cell shares its row with the renewals only', async () => {
  const p = await loadPage('home.htm');
  p.$('RENEW_B').className += ' hidden_item';
  p.window.SetFullWidth();
  const cell = p.$('RENEW_A');
  assert.equal(cell.style.width, '100%');
  const row = cell.closest('tr');
  const others = [...row.cells].filter((c) => c !== cell);
  assert.equal(others.length, 1);
  // Everything in the other cell is the (hidden) renewal block.
  assert.deepEqual([...others[0].children].map((e) => e.id), ['RENEW_B']);
  // The stored request and the useful links sit in a table of their own,
  // side by side in the page's two columns.
  const table = cell.closest('table');
  for (const e of [p.$('R_B'), p.document.querySelector('a[href*="policy"]')]) {
    assert.ok(!table.contains(e), 'outside the new-request row');
    assert.ok(e.closest('table').classList.contains('tableHome'));
  }
  const below = p.$('R_B').closest('tr');
  assert.deepEqual([...below.cells].map((c) => c.className), ['listed listed-td1', 'listed listed-td2']);
  assert.ok(below.cells[1].querySelector('a[href*="policy"]'));
  p.window.close();
});
