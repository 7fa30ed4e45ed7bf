'use strict';
// Reads every page as written (scripts not run) and checks the ids, names,
// classes, start states, keywords and help keys that the application and the
// configuration rely on.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');
const { PAGES } = require('./harness');

function read(name) {
  const raw = fs.readFileSync(path.join(PAGES, name));
  const html = raw.toString('utf8');
  const doc = new JSDOM(html).window.document;
  return { raw, html, doc };
}

const ALL_PAGES = ['home.htm', 'selprofilqc.htm', 'selprofilqd.htm', 'selprofilsc.htm', 'selprofiles.htm',
  'selprofilssl.htm', 'selprofilsc_renew.htm', 'selcert_renew.htm', 'selrequest.htm', 'sendcert_review.htm',
  'summary.htm', 'summary_renew.htm', 'appendix.htm', 'err_page.htm', 'data_qc.htm', 'data_qmc.htm',
  'data_sc.htm', 'data_sc_exp.htm', 'data_ss.htm', 'data_ssl.htm', 'data_renew.htm', 'data_persinf.htm'];

// Spec of an element: "ID" alone, or "ID:flag,flag" where a flag is
//   h       starts with class hidden_item        v  does not start hidden
//   m / o   class mandatory / optional           mlN  maxlength N
//   t=TYPE  input type (or tag name for non-inputs)
//   nocut   no maxlength: the field keeps whatever is typed or pasted whole
function checkEl(doc, page, spec) {
  const [id, flagText] = spec.split(':');
  const e = doc.getElementById(id);
  assert.ok(e, `${page}: element ${id} missing`);
  for (const f of (flagText ? flagText.split(',') : [])) {
    const cls = e.classList;
    if (f === 'h') assert.ok(cls.contains('hidden_item'), `${page}: ${id} should start hidden`);
    else if (f === 'v') assert.ok(!cls.contains('hidden_item'), `${page}: ${id} should start shown`);
    else if (f === 'm') assert.ok(cls.contains('mandatory'), `${page}: ${id} should be mandatory`);
    else if (f === 'o') assert.ok(cls.contains('optional'), `${page}: ${id} should be optional`);
    else if (f === 'dis') assert.ok(e.disabled, `${page}: ${id} should be disabled`);
    else if (f === 'chk') assert.ok(e.checked, `${page}: ${id} should be checked`);
    else if (f === 'nocut') assert.equal(e.getAttribute('maxlength'), null, `${page}: ${id} should not cut its value`);
    else if (f.startsWith('ml')) assert.equal(e.getAttribute('maxlength'), f.slice(2), `${page}: maxlength of ${id}`);
    else if (f.startsWith('t=')) {
      const want = f.slice(2);
      const got = e.tagName === 'INPUT' ? e.type : e.tagName.toLowerCase();
      assert.equal(got, want, `${page}: kind of ${id}`);
    } else throw new Error('bad flag ' + f);
  }
}

const HELP = {
  'data_qc.htm': 'ACADEMIC_TITLE COMPANY_NAME CSP_LIST EMAILRFC822 EXTKEY_CLIENTAUTH EXTKEY_EMAILPROT EXTKEY_SMARTCARDLOGIN GOVSK_CERT IKMPSV_CERT KEY_DIGSIG KEY_EXPORT KEY_KEYENC KEY_LENVALIDITY KEY_NONREP KEY_STRONGPROT KEY_USAGE NAME ORG_UNIT PERSONAL_NUM REQ_C REQ_CN REQ_CN_QES REQ_GQ REQ_I REQ_PS REVOKE_PASSWD',
  'data_sc_exp.htm': 'ACADEMIC_TITLE COMPANY_NAME CSP_LIST EMAILRFC822 EXTKEY_CLIENTAUTH EXTKEY_EMAILPROT EXTKEY_SMARTCARDLOGIN KEY_DATAENC KEY_DIGSIG KEY_EXPORT KEY_KEYAGR KEY_KEYENC KEY_LENVALIDITY KEY_NONREP KEY_STRONGPROT NAME ORG_UNIT PERSONAL_NUM REQ_C REQ_CN_SC REQ_GQ REQ_PS REVOKE_PASSWD SC_CHARSET',
  'data_sc.htm': 'ACADEMIC_TITLE COMPANY_NAME CSP_LIST EMAILRFC822 KEY_EXPORT KEY_LENVALIDITY KEY_STRONGPROT NAME ORG_UNIT PERSONAL_NUM REQ_CN_SC REQ_GQ REQ_PS REVOKE_PASSWD SC_CHARSET',
  'data_ssl.htm': 'COMPANY_NAME CSP_LIST EXTKEY_CLIENTAUTH EXTKEY_EMAILPROT EXTKEY_SERVERAUTH KEY_DIGSIG KEY_EXPORT KEY_KEYENC KEY_LENVALIDITY KEY_STRONGPROT ORG_UNIT REQ_C REQ_CN REVOKE_PASSWD SC_CHARSET',
  'data_qmc.htm': 'ACADEMIC_TITLE COMPANY_NAME CSP_LIST EMAILRFC822 NAME ORG_UNIT PERSONAL_NUM REQ_C REVOKE_PASSWD',
  'data_renew.htm': 'CSP_LIST KEY_EXPORT KEY_STRONGPROT NAME',
  'data_ss.htm': 'REVOKE_PASSWD',
  'data_persinf.htm': '',
};

const KEYWORDS = {
  'home.htm': ['URL_REQ_QC', 'URL_REQ_QES', 'URL_REQ_QMC', 'URL_REQ_QS-PE-CZSK', 'URL_REQ_QD', 'URL_REQ_QU-EID-CZ',
    'URL_REQ_SC', 'URL_REQ_S-EID', 'URL_REQ_SES', 'URL_REQ_SSL', 'URL_REQ_RQC', 'URL_REQ_RSC', 'URL_REQ_RQD', 'URL_LOAD_REQUEST'],
  'selprofilqc.htm': ['action=request_qc'], 'selprofilqd.htm': ['action=request_qc'], 'selprofilsc.htm': ['action=request_sc'],
  'selprofiles.htm': ['action=request_es'], 'selprofilssl.htm': ['action=request_ssl'],
  'selprofilsc_renew.htm': ['URL_GETRENEWPROFILE'], 'selcert_renew.htm': ['URL_GETRENEWCERT', 'URL_SHOWRENEWCERT_'],
  'selrequest.htm': ['URL_SHOWFILEDIALOG', 'URL_SENDRENEWCERT'], 'sendcert_review.htm': ['URL_HTTPSSENDRENEWCERT'],
  'summary.htm': ['URL_CREATE_REQ'], 'summary_renew.htm': ['URL_SIGNRENEWCERT_SAVE', 'URL_SIGNRENEWCERT_SEND'],
  'appendix.htm': ['URL_APP_EXIT', 'URL_APP_GOHOME'],
  'data_qc.htm': ['URL_DATACHECK'], 'data_qmc.htm': ['URL_DATACHECK'], 'data_sc.htm': ['URL_DATACHECK'],
  'data_sc_exp.htm': ['URL_DATACHECK'], 'data_ssl.htm': ['URL_DATACHECK'], 'data_ss.htm': ['URL_DATACHECK'],
  'data_renew.htm': ['URL_CREATE_RENEW_REQ'], 'data_persinf.htm': ['URL_PERSINFCHECK'],
};

const FOS = (list) => list.flatMap((n) => [`FOS${n}:t=radio`, `FOS${n}_B`, `FOS${n}T`]);
const CARD_ODB = ['CARD0:t=radio', 'CARD1:t=radio', 'CARD0T', 'CARD1T', 'ODB0:t=radio', 'ODB1:t=radio', 'ODB0T', 'ODB1T', 'CARD_B', 'EXPERT_B'];
const DNS = (flags) => Array.from({ length: 10 }, (_, i) => [`RA_ANS_DNSNAME${i + 1}:t=text,ml64,o`, `RA_ANS_DNSNAME${i + 1}_B${flags}`]).flat();
const ZIP = ['RA_CERT_ZIPMAIL', 'ZIP1:t=radio', 'ZIP0:t=radio,chk'];

const ELEMENTS = {
  'home.htm': ['ULVENT_B', 'QC_B', 'QES_B', 'QMC_B', 'QS-PE-CZSK_B', 'QD_B', 'QU_EID_CZ_B', 'SC_B', 'S_EID_B', 'SES_B', 'SSL_B',
    'RENEW_B', 'RSQ_B', 'RSC_B', 'RQD_B', 'R_B', 'QC_NOTE_B_CZ', 'QC_NOTE_B_SK', 'SC_SSL_NOTE_B_CZ', 'SC_SSL_NOTE_B_SK', 'RENEW_A'],
  'selprofilqc.htm': ['frm:t=form', 'QC:t=hidden', ...FOS([0, 1, 2, 3, 5, 6, 20, 21, 30]), ...CARD_ODB, 'VARNEK_B', 'NOT_VARNEK_NOTE'],
  'selprofilqd.htm': ['frm:t=form', ...FOS([0, 1, 2, 3, 6, 20, 21]), ...CARD_ODB, 'VARNEK_B', 'NOT_VARNEK_NOTE'],
  'selprofilsc.htm': ['frm:t=form', ...[0, 1, 2, 3].flatMap((n) => [`SC${n}:t=radio`, `SC${n}_B`, `SC${n}T`]),
    ...FOS([0, 1, 2, 3, 5, 6, 11, 20, 21]), ...CARD_ODB, 'VARNEK_B', 'NOT_VARNEK_NOTE'],
  'selprofiles.htm': ['frm:t=form', 'QES:t=hidden', ...CARD_ODB],
  'selprofilssl.htm': ['frm:t=form', 'SSL0:t=radio', 'SSL1:t=radio', ...CARD_ODB],
  'selprofilsc_renew.htm': ['FO:t=radio', 'NO:t=radio', 'FO_B', 'NO_B'],
  'selcert_renew.htm': ['MYCERT_LIST:t=select', 'ISSUER_LIST:t=select,h', 'RA_RENEW_TBLNM', 'RENEW_CERT_B:h', 'RA_RENEW_CERT',
    'RA_REVOKE_PASSWD:t=password,ml32,o', 'RA_REVOKE_PASSWD2:t=password,ml32,o', 'ODB1:t=radio', 'ODB0:t=radio', 'COMMENTS_B'],
  'selrequest.htm': ['certrenewreq:t=text'],
  'sendcert_review.htm': ['RA_REQUEST_TYPE', 'RA_REQUEST'],
  'summary.htm': ['RA_TEMPLATE_HTML'],
  'summary_renew.htm': ['RA_REQUEST_TYPE_SUMMARY', 'RA_REQUEST', 'dataform2:v', 'RA_REQ_AGREEMENT_PAPERS',
    'RA_REQ_AGREEMENT_CHECKBOX_PAPERS:t=checkbox', 'btnSumRenSignSave', 'btnSumRenSignSend'],
  'appendix.htm': ['REQ_STORE_FILE_B:h', 'REQ_FNAME', 'REQ_FNAME_ENC', 'REQ_FNAME_AUT', 'REQ_STORE_CSP_B:h', 'REQ_CSP1', 'REQ_CSP2',
    'REQ_CSP3', 'REQ_SEND_RA_B:h', 'REQ_SEND_RA_STATE', 'REQ_SEND_RA_MSG', 'RANOTE_0:h', 'RANOTE_1:h', 'RA_REQ_CERTTYPE',
    'RANOTE_1_SSL:h', 'RA_REQ_CERTTYPE_SSL', 'RANOTE_2:h', 'RANOTE_2_SSL:h'],
  'err_page.htm': ['RA_ERR_MSG_ID'],
  'data_qc.htm': ['COMMENTS_B', 'RA_POLICY_TYPE:t=span', 'RA_SECDEV_B:h', 'RA_SECDEV:t=text,ml64', 'RA_CN_PSEUDONYM_B:h', 'RA_PS:t=text,ml64',
    'RA_CN_ES_B:h', 'RA_ES:t=text,ml64', 'RA_CN_NAME_B:h', 'RA_CN_NAME_FULL', 'RA_CN_NAME_SN', 'RA_CN_NAME:t=text,ml64',
    'RA_PERSON_B:h', 'RA_TITLE1:t=text,o', 'RA_TITLE1_B', 'RA_NAME:t=text', 'RA_SURNAME:t=text', 'RA_TITLE2:t=text,o', 'RA_TITLE2_B',
    'RA_SN2_B:h', 'RA_SN2_TYPE:t=select', 'RA_SN2:t=text,ml24,o', 'RA_PERSONALNUM_B:h', 'RA_RC:t=text,nocut,o',
    'RA_PERSOTHER_B:h', 'RA_I:t=text,ml64,o', 'RA_GQ:t=text,ml64,o', 'RA_GQ_B', 'RA_O_B:h', 'RA_O:t=text,ml64,o',
    'RA_O_SELECT:t=select,h', 'RA_ORG_ID_B:h', 'RA_ORG_ID:t=text,ml64,o', 'RA_ORG_ID_TYPE:t=select,o', 'ORG_COUNTRY_B:h',
    'ORG_COUNTRY:t=select,o', 'RA_OU_B:h', 'RA_ORG_UNIT:t=text,ml64,o', 'RA_OU1_B:h', 'RA_ORG_UNIT1:t=text,ml64,o', 'RA_OU2_B:h',
    'RA_ORG_UNIT2:t=text,ml64,o', 'RA_JOBTITLE_B:h', 'RA_JOBTITLE:t=text', 'RA_JOBTITLE1_B:h', 'RA_JOBTITLE2_B:h',
    'RA_JOBTITLE1:t=text,ml64,o', 'RA_JOBTITLE2:t=text,ml64,o', 'RA_ANS_EMAIL:t=text,ml64,o', 'client:t=form',
    'RA_COUNTRY:t=select,m', 'OrgSKIDType_BLOCK:t=form,h', 'OrgSKIDTypeCountry:t=select,m', 'OrgSKIDTypeCountry_B',
    'OrgSKIDTypePrimaryID_Type:t=select,o', 'OrgSKIDTypePrimaryID_VALUE:t=text,ml20,o', 'OrgSKIDTypeOptionalID_Type:t=select,o',
    'OrgSKIDTypeOptionalID_VALUE:t=text,ml20,o', 'ADDRESS_B:t=form', 'RA_ADDR_TITLE:t=div', 'tbl1:t=table',
    'RA_ADDR_IN_REQ:t=checkbox,o', 'RA_ADDR_IN_REQ_B:h', 'RA_STREET:t=text,ml40,o', 'RA_HOUSE_NUM:t=text,ml20,o',
    'RA_CITY:t=text,ml64,o', 'RA_PSC:t=text,ml5,o', 'RA_LOCALITY:t=text,ml64,o', 'RA_LOCALITY_B',
    'RA_CERT_GOV_USAGE:t=form', 'RA_CERT_USAGE:t=legend', 'RA_GOVSK_CERT_B', 'RA_GOVSK_CERT:t=checkbox', 'RA_GOVSK',
    'RA_NUMID_MSG:t=span', 'RA_TYPEID:t=select', 'RA_NUMID:t=text,ml20,m', 'RA_IKMPSV', 'RA_IKMPSV_CHBOX:t=checkbox',
    'ANS_B:t=form,h', 'TSAN:t=table', 'RA_ANS_UPN_B', 'RA_ANS_UPN:t=text,ml64,o', 'RA_ANS_UPN_PART1:t=text,ml64,h',
    'RA_ANS_UPN_PART2:t=text,ml64,h', ...DNS(':h'), 'RA_REVOKE_PASSWD:t=text,ml32,m', ...ZIP, 'RA_KEY_CSPNAME',
    'RA_TEMPL_CSP_LIST:t=span', 'RA_KEY_VALIDITY_B', 'RA_KEY_VALIDITY:t=select,m', 'RA_KEY_LENHASH:h', 'RA_TEMPL_KEY_LENHASH',
    'RA_KEY_VALIDITYLEN:h', 'RA_TEMPL_KEY_VALIDITYLEN', 'RA_KEY_SETTINGS_B:h', 'RA_KEY_EXPORT:t=checkbox,o',
    'RA_KEY_STRONGPROT:t=checkbox,o', 'RA_NORMKEYSET_B:h', 'RA_KEY_USAGE:t=select,m', 'RA_EXPKEYSET_B:h',
    'RA_KEY_NONREP:t=checkbox,chk,dis', 'RA_KEY_DIGSIG:t=checkbox,chk,dis', 'RA_KEY_KEYENC:t=checkbox', 'RA_EKU_B:h',
    'RA_EXTKEY_EMAILPROT_B', 'RA_EXTKEY_DOCUMENTSIGNING_B', 'RA_EXTKEY_CLIENTAUTH_B', 'RA_EXTKEY_SMARTCARDLOGIN_B',
    'RA_EXTKEY_EMAILPROT:t=checkbox', 'RA_EXTKEY_DOCUMENTSIGNING:t=checkbox', 'RA_EXTKEY_CLIENTAUTH:t=checkbox,dis',
    'RA_EXTKEY_SMARTCARDLOGIN:t=checkbox,dis', 'RA_EXPKEYNAME_B:h', 'RA_KEY_NAME:t=text,ml64,m', 'RA_KEYENC_NAME_B:h',
    'RA_KEYENC_NAME:t=text,ml64,m'],
  'data_persinf.htm': ['RA_PERSON_B:v', 'RA_TITLE1:t=text,o', 'RA_NAME:t=text,o', 'RA_SURNAME:t=text,o', 'RA_TITLE2:t=text,o',
    'ADDRESS_B:t=form', 'RA_STREET:t=text,ml40,o', 'RA_HOUSE_NUM:t=text,ml20,o', 'RA_CITY:t=text,ml40,o', 'RA_PSC:t=text,ml5,o',
    'RA_ADDR_IN_REQ:t=checkbox,o', 'RA_ADDR_IN_REQ_B:h'],
  'data_ss.htm': ['RA_POLICY_TYPE:t=span', 'RA_PEM_REQ:t=textarea,m', 'SAMPLE_SC_B:t=span,h', 'SAMPLE_QC_B:t=span,h',
    'RA_ANS_EMAIL:t=text,ml64,o', 'RA_REVOKE_PASSWD:t=text,ml32,m', ...ZIP],
  'data_sc_exp.htm': ['COMMENTS_B', 'RA_POLICY_TYPE:t=span', 'RA_CN_NAME_B:h', 'RA_TITLE1:t=text,o', 'RA_TITLE1_B', 'RA_NAME:t=text,o',
    'RA_SURNAME:t=text,o', 'RA_TITLE2:t=text,o', 'RA_TITLE2_B', 'RA_GQ:t=text,ml64,o', 'RA_GQ_B', 'RA_COUNTRY:t=select,m',
    'RA_CN_PSEUDONYM_B:h', 'RA_PS:t=text,ml64', 'RA_CN_CORP_B:h', 'RA_CN_CORP:t=text,ml64', 'RA_CN_CORP_EXAMPLE_TEXT:t=td',
    'RA_SN2_B:h', 'RA_SN2_TYPE:t=select', 'RA_SN2:t=text,ml24,o', 'RA_PERSONALNUM_B:h', 'RA_RC:t=text,nocut,o', 'RA_O_B:h',
    'RA_COMPANY_NAME:t=text,o', 'RA_COMPANY_NAME_SELECT:t=select,h', 'RA_ORG_ID_B:h', 'ORG_COUNTRY_B:h', 'RA_ORG_ID:t=text,ml64,o',
    'RA_ORG_ID_TYPE:t=select,o', 'ORG_COUNTRY:t=select,o', 'RA_OU_B:h', 'RA_ORG_UNIT:t=text', 'RA_OU1_B:h', 'RA_OU2_B:h',
    'RA_ORG_UNIT1:t=text,ml64,o', 'RA_ORG_UNIT2:t=text,ml64,o', 'RA_JOBTITLE_B:h', 'RA_JOBTITLE:t=text,ml64,o',
    'RA_ANS_EMAIL:t=text,ml64,o', 'ADDRESS_B', 'RA_ADDR_TITLE:t=div', 'RA_ADDR_IN_REQ:t=checkbox,o', 'RA_ADDR_IN_REQ_B:h',
    'RA_PERSONAL_ADDRESS_B', 'RA_STREET:t=text,ml40,o', 'RA_HOUSE_NUM:t=text,ml20,o', 'RA_CITY:t=text,ml40,o', 'RA_PSC:t=text,ml5,o',
    'RA_LOCALITY:t=text,ml64,o', 'RA_LOCALITY_B', 'ANS_B', 'RA_ANS_UPN_B', 'RA_ANS_UPN:t=text,ml64,o',
    'RA_ANS_UPN_PART1:t=text,ml64,h', 'RA_ANS_UPN_PART2:t=text,ml64,h', ...DNS(':h'), 'RA_REVOKE_PASSWD:t=text,ml32,m', ...ZIP,
    'RA_TEMPL_CSP_LIST:t=span', 'RA_EXPKEYNAME_B', 'RA_KEY_NAME:t=text,ml64,m', 'RA_KEY_VALIDITY_B', 'RA_KEY_VALIDITY:t=select,m',
    'RA_KEY_SETTINGS_B:h', 'RA_KEY_EXPORT:t=checkbox,o', 'RA_KEY_STRONGPROT:t=checkbox,o', 'RA_KEY_SIGALG',
    'RA_KEY_NONREP:t=checkbox', 'RA_KEY_DIGSIG:t=checkbox', 'RA_EXPKEYSET_B:h', 'RA_KEY_KEYENC:t=checkbox',
    'RA_KEY_DATAENC:t=checkbox', 'RA_KEY_KEYAGR:t=checkbox', 'RA_EXTKEY_EMAILPROT_B', 'RA_EXTKEY_SMARTCARDLOGIN_B',
    'RA_EXTKEY_CLIENTAUTH_B', 'RA_EXTKEY_DOCUMENTSIGNING_B', 'RA_EXTKEY_EMAILPROT:t=checkbox', 'RA_EXTKEY_SMARTCARDLOGIN:t=checkbox',
    'RA_EXTKEY_CLIENTAUTH:t=checkbox', 'RA_EXTKEY_DOCUMENTSIGNING:t=checkbox', 'RA_EXP_REQUEST_PROPERTIES_B',
    'RA_CHARSET:t=select,m', 'RA_TEMPL_SIGNATURE_ALGORITHM_LIST:t=span', 'RA_JOBTITLE1:t=text,ml64,o', 'RA_JOBTITLE2:t=text,ml64,o'],
  'data_sc.htm': ['COMMENTS_B', 'RA_POLICY_TYPE:t=span', 'RA_PERSON_B:h', 'RA_NAME:t=text,o', 'RA_SURNAME:t=text,o', 'RA_TITLE1:t=text,o',
    'RA_TITLE2:t=text,o', 'RA_GQ:t=text,ml64,o', 'RA_SN2_B:h', 'RA_PERSONALNUM_B:h', 'RA_RC:t=text,nocut,o', 'RA_CN_PSEUDONYM_B:h',
    'RA_PS:t=text,ml64', 'RA_CN_CORP_B:h', 'RA_CN_CORP:t=text,ml64', 'RA_CN_CORP_EXAMPLE_TEXT', 'RA_ORG_ID_B:h', 'ORG_COUNTRY_B:h',
    'RA_ORG_ID:t=text,ml64,o', 'RA_ORG_ID_TYPE:t=select,o', 'ORG_COUNTRY:t=select,o', 'RA_OU_B:h', 'RA_ORG_UNIT:t=text',
    'RA_OU1_B:h', 'RA_OU2_B:h', 'RA_JOBTITLE_B:h', 'RA_JOBTITLE:t=text,ml64,o', 'RA_ANS_EMAIL:t=text,ml64,o', 'ADDRESS_B',
    'RA_ADDR_TITLE:t=div', 'RA_PERSONAL_ADDRESS_B', 'RA_ADDR_IN_REQ:t=checkbox,o', 'RA_ADDR_IN_REQ_B:h', 'RA_STREET:t=text,ml40,o',
    'RA_HOUSE_NUM:t=text,ml20,o', 'RA_CITY:t=text,ml40,o', 'RA_PSC:t=text,ml5,o', 'RA_LOCALITY:t=text,ml64,o',
    'RA_COUNTRY:t=select,m', 'RA_ORG_B:h', 'RA_COMPANY_NAME:t=text,o', 'RA_COMPANY_NAME_SELECT:t=select,h',
    'RA_REVOKE_PASSWD:t=text,ml32,m', ...ZIP, 'RA_TEMPL_CSP_LIST:t=span', 'RA_KEY_SETTINGS_B:h', 'RA_KEY_EXPORT:t=checkbox,o',
    'RA_KEY_STRONGPROT:t=checkbox,o', 'RA_KEY_VALIDITY_B:h', 'RA_KEY_VALIDITY:t=select,m', 'RA_KEY_LENHASH:h', 'RA_TEMPL_KEY_LENHASH',
    'RA_KEY_VALIDITYLEN:h', 'RA_TEMPL_KEY_VALIDITYLEN', 'RA_KEY_CODING', 'RA_CHARSET:t=select,m', 'RA_KEY_SIGALG',
    'RA_TEMPL_SIGNATURE_ALGORITHM_LIST:t=span', 'RA_JOBTITLE1:t=text,ml64,o', 'RA_JOBTITLE2:t=text,ml64,o',
    // taken over from the extended commercial page
    'RA_TITLE1_B', 'RA_TITLE2_B', 'RA_GQ_B', 'RA_SN2_TYPE:t=select', 'RA_SN2:t=text,ml24,o', 'RA_ORG_UNIT1:t=text,ml64,o',
    'RA_ORG_UNIT2:t=text,ml64,o', 'RA_LOCALITY_B', 'RA_CERT_ZIPMAIL', 'RA_TEMPL_CSP_LIST:t=span'],
  'data_ssl.htm': ['COMMENTS_B', 'RA_POLICY_TYPE:t=span', 'LEGEND_SSL_OV_B', 'LEGEND_SSL_DV_B', 'RA_CN_NAME_B', 'RA_CN_NAME_FULL:t=span',
    'RA_CN_NAME_SN:t=span', 'RA_CN_NAME:t=text,ml64', 'RA_ORG_B', 'RA_COMPANY_NAME:t=text', 'RA_STREET_B', 'RA_CITY_B',
    'RA_LOCALITY_B', 'RA_PSC_B', 'RA_OU_B', 'RA_STREET:t=text,ml40,o', 'RA_CITY:t=text,ml40', 'RA_LOCALITY:t=text,ml64,o',
    'RA_PSC:t=text,ml5,o', 'RA_ORG_UNIT:t=text,ml64,o', 'ANS_B', 'RA_ANS:t=div', 'tbl1:t=table', ...DNS(''),
    'RA_REVOKE_PASSWD:t=text,ml32,m', ...ZIP, 'RA_TEMPL_CSP_LIST:t=span', 'RA_COUNTRY:t=select,o', 'RA_KEY_VALIDITY_B:h',
    'RA_KEY_VALIDITY:t=select,m', 'RA_KEY_LENHASH:h', 'RA_KEY_VALIDITYLEN:h', 'RA_KEY_SETTINGS_B:h', 'RA_KEY_EXPORT:t=checkbox,o',
    'RA_KEY_STRONGPROT:t=checkbox,o', 'Tr1:t=tr', 'RA_KEY_DIGSIG:t=checkbox', 'RA_KEY_KEYENC:t=checkbox', 'RA_EXPKEYSET_B:h',
    'RA_EXTKEY_SERVERAUTH:t=checkbox', 'RA_EXTKEY_CLIENTAUTH:t=checkbox', 'RA_EXTKEY_EMAILPROT:t=checkbox', 'RA_KEY_CODING:h',
    'RA_CHARSET:t=select,m', 'RA_KEY_SIGALG', 'RA_TEMPL_SIGNATURE_ALGORITHM_LIST:t=span', 'RA_ANS_UPN:t=text,ml64,o'],
  'data_renew.htm': ['RA_KEYLEN:t=span', 'RA_KEYLEN_LIST:t=select,h', 'RA_TEMPL_ALG:t=span', 'RA_TEMPL_VALIDITY:t=span',
    'RA_TEMPL_CSP_LIST:t=span', 'RA_KEY_SETTINGS_B', 'RA_KEY_EXPORT:t=checkbox,o', 'RA_KEY_STRONGPROT:t=checkbox,o', ...ZIP.slice(1),
    'RA_KEY_SIGALG:h', 'RA_TEMPL_SIGNATURE_ALGORITHM_LIST:t=span', 'RA_ANS_EMAIL:t=text,ml64,o', 'RA_TEMPLATE_HTML:t=span',
    'RA_FORM_NAMES:t=form,h', 'RA_NAME:t=text,o', 'RA_SURNAME:t=text,o', 'RA_KEY_NAME:t=text', 'RA_KEYENC_NAME:t=text'],
  'data_qmc.htm': ['COMMENTS_B', 'RA_POLICY_TYPE:t=span', 'RA_TITLE1:t=text,o', 'RA_TITLE1_B', 'MANDATARY_NAME:t=text,ml64,m',
    'MANDATARY_SURNAME:t=text,ml64,m', 'RA_TITLE2:t=text,o', 'RA_TITLE2_B', 'MANDATARY_COUNTRY:t=select,m', 'mandatary:t=form',
    'RA_PERSONALNUM_B:h', 'RA_RC:t=text,nocut,o', 'MANDATARY_SN_VALUE_BLOCK', 'MANDATARY_SN_VALUE:t=text,ml10,m',
    'MANDATARY_IDC_PAS_BLOCK', 'MANDATARY_SN2_TYPE:t=select,m', 'MANDATARY_SN2_VALUE:t=text,ml20,m', 'MANDATARY_O_B',
    'MANDATARY_O:t=text,ml64,o', 'MANDATARY_O_SELECT:t=select,h', 'RA_OU_B:h', 'RA_ORG_UNIT:t=text,o', 'RA_OU1_B:h', 'RA_OU2_B:h',
    'RA_ORG_UNIT1:t=text,ml64,o', 'RA_ORG_UNIT2:t=text,ml64,o', 'MANDATARY_ORGANIZATION_ID_B', 'MANDATARY_ORGANIZATION_ID_TYPE:t=select',
    'MANDATARY_ORGANIZATION_ID_VALUE:t=text,ml20,o', 'MANDATARY_ORGANIZATION_ID_VALUE_DESCRIPTION:t=div', 'ORG_COUNTRY_B:h',
    'ORG_COUNTRY:t=select,o', 'RA_JOBTITLE_B:h', 'RA_JOBTITLE:t=text,ml64,o', 'MANDATE_TYPE_TEXTBOX_B:h',
    'MANDATE_TYPE_TEXTBOX:t=text,ml4,o', 'MANDATE_TYPE_LIST_B:v', 'MANDATE_TEMPLATE_LIST:t=span', 'RA_ANS_EMAIL:t=text,ml64,o',
    'ADDRESS_B:t=form', 'RA_ADDR_TITLE:t=div', 'tbl1:t=table', 'RA_ADDR_IN_REQ:t=checkbox', 'RA_ADDR_IN_REQ_B:h',
    'RA_STREET:t=text,ml40,o', 'RA_HOUSE_NUM:t=text,ml20,o', 'RA_CITY:t=text,ml64,o', 'RA_PSC:t=text,ml5,o',
    'RA_LOCALITY:t=text,ml64,o', 'MANDANTOR_O:t=text,ml64,m', 'MANDANTOR_O_SELECT:t=select,h', 'MANDANTOR_SN_VALUE:t=text,ml20,m',
    'MANDANTOR_SN_VALUE_HELP:t=div', 'RA_REVOKE_PASSWD:t=text,ml32,m', ...ZIP, 'RA_KEY_CSPNAME', 'RA_TEMPL_CSP_LIST:t=span',
    'RA_JOBTITLE1:t=text,ml64,o', 'RA_JOBTITLE2:t=text,ml64,o'],
};

test('every page has the frame, the encoding and the shared files', () => {
  for (const page of ALL_PAGES) {
    const { raw, html, doc } = read(page);
    assert.deepEqual([...raw.subarray(0, 3)], [0xEF, 0xBB, 0xBF], `${page}: byte-order mark`);
    assert.match(html, /<meta charset="utf-8">/i, page);
    assert.ok(doc.querySelector('link[rel=stylesheet][href="uniform.css"]'), `${page}: style sheet`);
    assert.ok(doc.querySelector('script[src="common.js"]'), `${page}: shared script`);
    const frame = { divPage: 'plocha', divHeader: 'horni-pruh', divTitle: 'titulek', divOverBody: 'telo-ram', divBody: 'telo', divFooter: 'zapati' };
    for (const [id, cls] of Object.entries(frame)) {
      assert.ok(doc.getElementById(id)?.classList.contains(cls), `${page}: ${id} with class ${cls}`);
    }
    const title = doc.getElementById('divTitle').textContent;
    if (page === 'data_qmc.htm') assert.notEqual(title, 'Certificate request');
    else assert.equal(title, 'Certificate request', page);
    assert.match(doc.getElementById('divFooter').innerHTML, /documentWriteCopyright\(\)/, page);
  }
});

test('the elements of every page are there with their start states', () => {
  for (const [page, specs] of Object.entries(ELEMENTS)) {
    const { doc } = read(page);
    for (const spec of specs) checkEl(doc, page, spec);
  }
});

test('the selects with fixed options carry their values and texts', () => {
  const opts = (doc, id) => [...(doc.getElementById(id) || doc.getElementsByName(id)[0]).options].map((o) => [o.value, o.text]);
  const validity = [['1024|12', '1024 bits - 12 months'], ['2048|12', '2048 bits - 12 months']];
  const charset = [['4', 'Printable string'], ['13', 'UTF-8']];
  const sn2 = [['IDC', 'Identity card'], ['PAS', 'Passport']];
  const orgId = [['NTR', 'Identification number'], ['VAT', 'Tax identification number'], ['SZ:', 'Other identification number']];
  const cases = [
    ['data_qc.htm', 'RA_KEY_VALIDITY', validity], ['data_sc.htm', 'RA_KEY_VALIDITY', validity],
    ['data_sc_exp.htm', 'RA_KEY_VALIDITY', validity], ['data_ssl.htm', 'RA_KEY_VALIDITY', validity],
    ['data_qc.htm', 'RA_KEY_USAGE', [['2', 'Key for signature only'], ['1', 'Key for signature and encryption']]],
    ['data_sc.htm', 'RA_CHARSET', charset], ['data_sc_exp.htm', 'RA_CHARSET', charset], ['data_ssl.htm', 'RA_CHARSET', charset],
    ['data_qc.htm', 'RA_SN2_TYPE', sn2], ['data_sc.htm', 'RA_SN2_TYPE', sn2], ['data_sc_exp.htm', 'RA_SN2_TYPE', sn2],
    ['data_qc.htm', 'RA_ORG_ID_TYPE', orgId], ['data_sc.htm', 'RA_ORG_ID_TYPE', orgId], ['data_sc_exp.htm', 'RA_ORG_ID_TYPE', orgId],
    ['data_renew.htm', 'RA_KEYLEN_LIST', [['1024', '1024'], ['2048', '2048']]],
  ];
  for (const [page, id, want] of cases) assert.deepEqual(opts(read(page).doc, id), want, `${page} ${id}`);
  // The named selects are also reachable by name.
  for (const page of ['data_qc.htm', 'data_sc.htm', 'data_sc_exp.htm', 'data_ssl.htm']) {
    const { doc } = read(page);
    for (const n of ['RA_KEY_VALIDITY', 'RA_CHARSET', 'RA_KEY_USAGE']) {
      const e = doc.getElementById(n);
      if (e) assert.equal(e.getAttribute('name'), n, `${page} ${n}`);
    }
    assert.ok(doc.getElementsByName('RA_KEY_VALIDITY').length, page);
  }
});

test('every page navigates to its keywords', () => {
  for (const [page, words] of Object.entries(KEYWORDS)) {
    const { html } = read(page);
    for (const w of words) assert.ok(html.includes(w), `${page}: keyword ${w}`);
  }
  const { doc } = read('home.htm');
  for (const w of KEYWORDS['home.htm']) assert.ok(doc.querySelector(`a[href="${w}"]`), `home link ${w}`);
});

test('help pictures navigate to exactly the help keys of each data page', () => {
  const all = new Set();
  for (const page of ALL_PAGES) {
    const { doc } = read(page);
    const keys = [...doc.querySelectorAll('img.img_help')].map((img) => {
      assert.equal(img.getAttribute('src'), 'help.gif', page);
      const m = /URL_HELP_(\w+)/.exec(img.getAttribute('onclick'));
      assert.ok(m, `${page}: help picture without a key`);
      return m[1];
    });
    keys.forEach((k) => all.add(k));
    if (page in HELP) {
      const want = HELP[page].split(' ').filter(Boolean).sort();
      assert.deepEqual([...new Set(keys)].sort(), want, `${page}: help keys`);
    }
  }
  // Of the 32 help keys only EXTKEY_CODESIGN has no picture: no page names it.
  const KEYS = 'ACADEMIC_TITLE COMPANY_NAME CSP_LIST EMAILRFC822 EXTKEY_CLIENTAUTH EXTKEY_CODESIGN EXTKEY_EMAILPROT EXTKEY_SERVERAUTH EXTKEY_SMARTCARDLOGIN GOVSK_CERT IKMPSV_CERT KEY_DATAENC KEY_DIGSIG KEY_EXPORT KEY_KEYAGR KEY_KEYENC KEY_LENVALIDITY KEY_NONREP KEY_STRONGPROT KEY_USAGE NAME ORG_UNIT PERSONAL_NUM REQ_C REQ_CN REQ_CN_QES REQ_CN_SC REQ_GQ REQ_I REQ_PS REVOKE_PASSWD SC_CHARSET'.split(' ');
  assert.equal(KEYS.length, 32);
  assert.deepEqual([...all].sort(), KEYS.filter((k) => k !== 'EXTKEY_CODESIGN'));
});

test('the style sheet defines the classes the application switches', () => {
  const css = fs.readFileSync(path.join(PAGES, 'uniform.css'), 'utf8');
  assert.match(css, /\.hidden_item\s*\{\s*display:\s*none;?\s*\}/);
  assert.match(css, /\.mandatory\s*\{[^}]*#FAFAAF/i);
  assert.match(css, /\.error\b[^{]*\{[^}]*#D8000C[^}]*error\.png/i);
  for (const c of ['optional', 'info', 'success', 'warning', 'note', 'img_help', 'my_button', 'table_button', 'TForm', 'td1',
    'td2', 'td3', 'listed', 'listed-td1', 'listed-td2', 'tableHome', 'RNadpis', 'BNadpis', 'RPodnadpis', 'BVypis', 'td11',
    'plocha', 'horni-pruh', 'titulek', 'telo-ram', 'telo', 'zapati', 'paticka_odkaz']) {
    assert.match(css, new RegExp('\\.' + c.replace('-', '\\-') + '\\b'), `class ${c}`);
  }
  assert.match(css, /\.listed-td1\s*\{[^}]*54%/);
  assert.match(css, /\.listed-td2\s*\{[^}]*46%/);
});

test('every picture exists with the signature of its format', () => {
  const sig = { gif: 'GIF89a', png: '\x89PNG', jpg: '\xFF\xD8\xFF' };
  for (const f of ['jex-logo.jpg', 'help.gif', 'info.png', 'success.png', 'warning.png', 'error.png', 'check.gif',
    'err_check.gif', 'delete.gif', 'puntik.gif']) {
    const b = fs.readFileSync(path.join(PAGES, f));
    const s = sig[f.split('.').pop()];
    assert.equal(b.subarray(0, s.length).toString('latin1'), s, f);
  }
});

test('texts the application and the user see are exactly as given', () => {
  assert.equal(read('err_page.htm').doc.getElementById('RA_ERR_MSG_ID').textContent, 'Chyba');
  assert.ok(read('err_page.htm').doc.getElementById('RA_ERR_MSG_ID').classList.contains('error'));
  assert.equal(read('summary.htm').doc.getElementById('RA_TEMPLATE_HTML').textContent, 'a summary table will be inserted here');
  const val = (page, id) => read(page).doc.getElementById(id).value;
  assert.equal(val('summary.htm', 'btnCreate'), 'Generate certification request');
  assert.equal(val('summary_renew.htm', 'btnSumRenSignSave'), 'Sign and Save');
  assert.equal(val('summary_renew.htm', 'btnSumRenSignSend'), 'Sign and send');
  assert.equal(val('appendix.htm', 'btnExit'), 'Exit');
  assert.equal(val('appendix.htm', 'btnHome'), 'Generete another request');
  assert.equal(val('selcert_renew.htm', 'btnShowCert'), 'View Certificate');
  assert.equal(val('selrequest.htm', 'btnBrowse'), 'Browse');
  assert.equal(val('sendcert_review.htm', 'btnSend'), 'Send request');
  const radios = (page, name) => [...read(page).doc.querySelectorAll(`input[name=${name}]`)].map((r) => r.value);
  assert.deepEqual(radios('selprofilsc.htm', 'SC'), ['0', '1', '2', '3']);
  assert.deepEqual(radios('selprofilssl.htm', 'SSL'), ['0', '1']);
  assert.deepEqual(radios('selprofilsc_renew.htm', 'SC'), ['1', '5']);
  assert.deepEqual(radios('selprofilqc.htm', 'FOS'), ['0', '1', '2', '3', '5', '6', '30', '20', '21']);
  assert.deepEqual(radios('selprofilsc.htm', 'CARD'), ['0', '1']);
  assert.equal(read('selprofilqc.htm').doc.getElementById('QC').value, '0');
  assert.equal(read('selprofiles.htm').doc.getElementById('QES').value, '0');
  for (const p of ['selprofilqc.htm', 'selprofilqd.htm', 'selprofilsc.htm', 'selprofiles.htm', 'selprofilssl.htm']) {
    assert.equal(read(p).doc.getElementById('frm').getAttribute('method'), 'get', p);
  }
  assert.equal(read('selprofiles.htm').doc.querySelectorAll('input[name=FOS]').length, 0, 'no profiles on the seal page');
});

// Block → the elements it must contain: hiding a block hides them with it.
const DNS_ROWS = Array.from({ length: 10 }, (_, i) => [`RA_ANS_DNSNAME${i + 1}_B`, [`RA_ANS_DNSNAME${i + 1}`]]);
const EKU_CELLS = (names) => names.map((n) => [`RA_EXTKEY_${n}_B`, [`RA_EXTKEY_${n}`]]);
const ADDRESS_ROWS = [['RA_ADDR_IN_REQ_B', ['RA_ADDR_IN_REQ']], ['RA_LOCALITY_B', ['RA_LOCALITY']]];
const UNIT_ROWS = [['RA_OU1_B', ['RA_ORG_UNIT1']], ['RA_OU2_B', ['RA_ORG_UNIT2']]];
const JOB_ROWS = [['RA_JOBTITLE1_B', ['RA_JOBTITLE1']], ['RA_JOBTITLE2_B', ['RA_JOBTITLE2']]];
const TITLE_ROWS = [['RA_TITLE1_B', ['RA_TITLE1']], ['RA_TITLE2_B', ['RA_TITLE2']]];
const CONTAINS = {
  'home.htm': [['RENEW_A', ['ULVENT_B']],
    ['ULVENT_B', ['QC_B', 'QES_B', 'QMC_B', 'QS-PE-CZSK_B', 'QD_B', 'QU_EID_CZ_B', 'SC_B', 'S_EID_B', 'SES_B', 'SSL_B']],
    ['RENEW_B', ['RSQ_B', 'RSC_B', 'RQD_B']]],
  'selprofilqc.htm': [['CARD_B', ['CARD0', 'CARD1']], ['EXPERT_B', ['ODB0', 'ODB1']],
    ...[0, 1, 2, 3, 5, 6, 20, 21, 30].map((n) => [`FOS${n}_B`, [`FOS${n}`, `FOS${n}T`]])],
  'selprofilqd.htm': [['CARD_B', ['CARD0', 'CARD1']], ['EXPERT_B', ['ODB0', 'ODB1']],
    ...[0, 1, 2, 3, 6, 20, 21].map((n) => [`FOS${n}_B`, [`FOS${n}`, `FOS${n}T`]])],
  'selprofilsc.htm': [['CARD_B', ['CARD0', 'CARD1']], ['EXPERT_B', ['ODB0', 'ODB1']],
    ...[0, 1, 2, 3].map((n) => [`SC${n}_B`, [`SC${n}`, `SC${n}T`]]),
    ...[0, 1, 2, 3, 5, 6, 11, 20, 21].map((n) => [`FOS${n}_B`, [`FOS${n}`, `FOS${n}T`]])],
  'selprofiles.htm': [['frm', ['QES', 'CARD_B', 'EXPERT_B']], ['CARD_B', ['CARD0', 'CARD1']], ['EXPERT_B', ['ODB0', 'ODB1']]],
  'selprofilssl.htm': [['frm', ['SSL0', 'SSL1', 'CARD_B', 'EXPERT_B']], ['CARD_B', ['CARD0', 'CARD1']], ['EXPERT_B', ['ODB0', 'ODB1']]],
  'selprofilsc_renew.htm': [['FO_B', ['FO']], ['NO_B', ['NO']]],
  'selcert_renew.htm': [['RENEW_CERT_B', ['RA_RENEW_CERT']]],
  'summary_renew.htm': [['dataform2', ['RA_REQ_AGREEMENT_PAPERS', 'RA_REQ_AGREEMENT_CHECKBOX_PAPERS']]],
  'appendix.htm': [['REQ_STORE_FILE_B', ['REQ_FNAME', 'REQ_FNAME_ENC', 'REQ_FNAME_AUT']],
    ['REQ_STORE_CSP_B', ['REQ_CSP1', 'REQ_CSP2', 'REQ_CSP3']], ['REQ_SEND_RA_B', ['REQ_SEND_RA_STATE', 'REQ_SEND_RA_MSG']],
    ['RANOTE_1', ['RA_REQ_CERTTYPE']], ['RANOTE_1_SSL', ['RA_REQ_CERTTYPE_SSL']]],
  'data_qc.htm': [['COMMENTS_B', ['RA_POLICY_TYPE']], ['RA_SECDEV_B', ['RA_SECDEV']], ['RA_CN_PSEUDONYM_B', ['RA_PS']],
    ['RA_CN_ES_B', ['RA_ES']], ['RA_CN_NAME_B', ['RA_CN_NAME_FULL', 'RA_CN_NAME_SN', 'RA_CN_NAME']],
    ['RA_PERSON_B', ['RA_TITLE1_B', 'RA_NAME', 'RA_SURNAME', 'RA_TITLE2_B']], ...TITLE_ROWS,
    ['RA_SN2_B', ['RA_SN2_TYPE', 'RA_SN2']], ['RA_PERSONALNUM_B', ['RA_RC']], ['RA_PERSOTHER_B', ['RA_I', 'RA_GQ_B']],
    ['RA_GQ_B', ['RA_GQ']], ['RA_O_B', ['RA_O', 'RA_O_SELECT']], ['RA_ORG_ID_B', ['RA_ORG_ID', 'RA_ORG_ID_TYPE']],
    ['ORG_COUNTRY_B', ['ORG_COUNTRY']], ['RA_OU_B', ['RA_ORG_UNIT', 'RA_OU1_B', 'RA_OU2_B']], ...UNIT_ROWS,
    ['RA_JOBTITLE_B', ['RA_JOBTITLE', 'RA_JOBTITLE1_B', 'RA_JOBTITLE2_B']], ...JOB_ROWS,
    ['client', ['RA_COUNTRY']],
    ['OrgSKIDType_BLOCK', ['OrgSKIDTypeCountry_B', 'OrgSKIDTypePrimaryID_Type', 'OrgSKIDTypePrimaryID_VALUE',
      'OrgSKIDTypeOptionalID_Type', 'OrgSKIDTypeOptionalID_VALUE']], ['OrgSKIDTypeCountry_B', ['OrgSKIDTypeCountry']],
    ['ADDRESS_B', ['RA_ADDR_TITLE', 'tbl1']],
    ['tbl1', ['RA_ADDR_IN_REQ_B', 'RA_STREET', 'RA_HOUSE_NUM', 'RA_CITY', 'RA_PSC', 'RA_LOCALITY_B']], ...ADDRESS_ROWS,
    ['RA_CERT_GOV_USAGE', ['RA_CERT_USAGE', 'RA_GOVSK_CERT_B', 'RA_GOVSK', 'RA_IKMPSV']], ['RA_GOVSK_CERT_B', ['RA_GOVSK_CERT']],
    ['RA_GOVSK', ['RA_NUMID_MSG', 'RA_TYPEID', 'RA_NUMID']], ['RA_IKMPSV', ['RA_IKMPSV_CHBOX']],
    ['ANS_B', ['TSAN']], ['TSAN', ['RA_ANS_UPN_B']], ['RA_ANS_UPN_B', ['RA_ANS_UPN', 'RA_ANS_UPN_PART1', 'RA_ANS_UPN_PART2']],
    ...DNS_ROWS, ['RA_CERT_ZIPMAIL', ['ZIP1', 'ZIP0']], ['RA_KEY_CSPNAME', ['RA_TEMPL_CSP_LIST']],
    ['RA_KEY_VALIDITY_B', ['RA_KEY_VALIDITY']], ['RA_KEY_LENHASH', ['RA_TEMPL_KEY_LENHASH']],
    ['RA_KEY_VALIDITYLEN', ['RA_TEMPL_KEY_VALIDITYLEN']], ['RA_KEY_SETTINGS_B', ['RA_KEY_EXPORT', 'RA_KEY_STRONGPROT']],
    ['RA_NORMKEYSET_B', ['RA_KEY_USAGE']], ['RA_EXPKEYSET_B', ['RA_KEY_NONREP', 'RA_KEY_DIGSIG', 'RA_KEY_KEYENC']],
    ['RA_EKU_B', ['RA_EXTKEY_EMAILPROT_B', 'RA_EXTKEY_DOCUMENTSIGNING_B', 'RA_EXTKEY_CLIENTAUTH_B', 'RA_EXTKEY_SMARTCARDLOGIN_B']],
    ...EKU_CELLS(['EMAILPROT', 'DOCUMENTSIGNING', 'CLIENTAUTH', 'SMARTCARDLOGIN']),
    ['RA_EXPKEYNAME_B', ['RA_KEY_NAME', 'RA_KEYENC_NAME_B']], ['RA_KEYENC_NAME_B', ['RA_KEYENC_NAME']]],
  'data_persinf.htm': [['RA_PERSON_B', ['RA_TITLE1', 'RA_NAME', 'RA_SURNAME', 'RA_TITLE2']],
    ['ADDRESS_B', ['RA_STREET', 'RA_HOUSE_NUM', 'RA_CITY', 'RA_PSC', 'RA_ADDR_IN_REQ_B']], ['RA_ADDR_IN_REQ_B', ['RA_ADDR_IN_REQ']]],
  'data_ss.htm': [['COMMENTS_B', ['RA_POLICY_TYPE']], ['RA_CERT_ZIPMAIL', ['ZIP1', 'ZIP0']]],
  'data_sc_exp.htm': [['COMMENTS_B', ['RA_POLICY_TYPE']],
    ['RA_CN_NAME_B', ['RA_TITLE1_B', 'RA_NAME', 'RA_SURNAME', 'RA_TITLE2_B', 'RA_GQ_B', 'RA_COUNTRY']], ...TITLE_ROWS,
    ['RA_GQ_B', ['RA_GQ']], ['RA_CN_PSEUDONYM_B', ['RA_PS']], ['RA_CN_CORP_B', ['RA_CN_CORP', 'RA_CN_CORP_EXAMPLE_TEXT']],
    ['RA_SN2_B', ['RA_SN2_TYPE', 'RA_SN2']], ['RA_PERSONALNUM_B', ['RA_RC']], ['RA_O_B', ['RA_COMPANY_NAME', 'RA_COMPANY_NAME_SELECT']],
    ['RA_ORG_ID_B', ['RA_ORG_ID', 'RA_ORG_ID_TYPE']], ['ORG_COUNTRY_B', ['ORG_COUNTRY']],
    ['RA_OU_B', ['RA_ORG_UNIT', 'RA_OU1_B', 'RA_OU2_B']], ...UNIT_ROWS, ['RA_JOBTITLE_B', ['RA_JOBTITLE']],
    ['ADDRESS_B', ['RA_ADDR_TITLE', 'RA_ADDR_IN_REQ_B', 'RA_PERSONAL_ADDRESS_B']], ...ADDRESS_ROWS,
    ['RA_PERSONAL_ADDRESS_B', ['RA_STREET', 'RA_HOUSE_NUM', 'RA_CITY', 'RA_PSC']],
    ['ANS_B', ['RA_ANS_UPN_B']], ['RA_ANS_UPN_B', ['RA_ANS_UPN', 'RA_ANS_UPN_PART1', 'RA_ANS_UPN_PART2']],
    ['RA_CERT_ZIPMAIL', ['ZIP1', 'ZIP0']], ['RA_EXPKEYNAME_B', ['RA_KEY_NAME']], ['RA_KEY_VALIDITY_B', ['RA_KEY_VALIDITY']],
    ['RA_KEY_SETTINGS_B', ['RA_KEY_EXPORT', 'RA_KEY_STRONGPROT']], ['RA_KEY_SIGALG', ['RA_KEY_NONREP', 'RA_KEY_DIGSIG']],
    ['RA_EXPKEYSET_B', ['RA_KEY_KEYENC', 'RA_KEY_DATAENC', 'RA_KEY_KEYAGR', 'RA_EXTKEY_EMAILPROT_B', 'RA_EXTKEY_SMARTCARDLOGIN_B',
      'RA_EXTKEY_CLIENTAUTH_B', 'RA_EXTKEY_DOCUMENTSIGNING_B']],
    ...EKU_CELLS(['EMAILPROT', 'SMARTCARDLOGIN', 'CLIENTAUTH', 'DOCUMENTSIGNING']),
    ['RA_EXP_REQUEST_PROPERTIES_B', ['RA_CHARSET', 'RA_TEMPL_SIGNATURE_ALGORITHM_LIST']]],
  'data_sc.htm': [['COMMENTS_B', ['RA_POLICY_TYPE']], ['RA_PERSON_B', ['RA_NAME', 'RA_SURNAME']], ...TITLE_ROWS,
    ['RA_GQ_B', ['RA_GQ']], ['RA_CN_PSEUDONYM_B', ['RA_PS']], ['RA_CN_CORP_B', ['RA_CN_CORP', 'RA_CN_CORP_EXAMPLE_TEXT']],
    ['RA_SN2_B', ['RA_SN2_TYPE', 'RA_SN2']], ['RA_PERSONALNUM_B', ['RA_RC']],
    ['RA_ORG_B', ['RA_COMPANY_NAME', 'RA_COMPANY_NAME_SELECT']], ['RA_ORG_ID_B', ['RA_ORG_ID', 'RA_ORG_ID_TYPE']],
    ['ORG_COUNTRY_B', ['ORG_COUNTRY']], ['RA_OU_B', ['RA_ORG_UNIT', 'RA_OU1_B', 'RA_OU2_B']], ...UNIT_ROWS,
    ['RA_JOBTITLE_B', ['RA_JOBTITLE']], ['ADDRESS_B', ['RA_ADDR_TITLE', 'RA_ADDR_IN_REQ_B', 'RA_PERSONAL_ADDRESS_B']],
    ...ADDRESS_ROWS, ['RA_PERSONAL_ADDRESS_B', ['RA_STREET', 'RA_HOUSE_NUM', 'RA_CITY', 'RA_PSC']],
    ['RA_CERT_ZIPMAIL', ['ZIP1', 'ZIP0']], ['RA_KEY_SETTINGS_B', ['RA_KEY_EXPORT', 'RA_KEY_STRONGPROT']],
    ['RA_KEY_VALIDITY_B', ['RA_KEY_VALIDITY']], ['RA_KEY_LENHASH', ['RA_TEMPL_KEY_LENHASH']],
    ['RA_KEY_VALIDITYLEN', ['RA_TEMPL_KEY_VALIDITYLEN']], ['RA_KEY_CODING', ['RA_CHARSET']],
    ['RA_KEY_SIGALG', ['RA_TEMPL_SIGNATURE_ALGORITHM_LIST']]],
  'data_ssl.htm': [['COMMENTS_B', ['RA_POLICY_TYPE']], ['RA_CN_NAME_B', ['RA_CN_NAME_FULL', 'RA_CN_NAME_SN', 'RA_CN_NAME']],
    ['RA_ORG_B', ['RA_COMPANY_NAME']], ['RA_STREET_B', ['RA_STREET']], ['RA_CITY_B', ['RA_CITY']], ['RA_LOCALITY_B', ['RA_LOCALITY']],
    ['RA_PSC_B', ['RA_PSC']], ['RA_OU_B', ['RA_ORG_UNIT']], ['ANS_B', ['RA_ANS', 'tbl1']],
    ['tbl1', DNS_ROWS.map(([b]) => b)], ...DNS_ROWS, ['RA_CERT_ZIPMAIL', ['ZIP1', 'ZIP0']],
    ['RA_KEY_VALIDITY_B', ['RA_KEY_VALIDITY']], ['RA_KEY_LENHASH', ['RA_TEMPL_KEY_LENHASH']],
    ['RA_KEY_VALIDITYLEN', ['RA_TEMPL_KEY_VALIDITYLEN']], ['RA_KEY_SETTINGS_B', ['RA_KEY_EXPORT', 'RA_KEY_STRONGPROT']],
    ['Tr1', ['RA_KEY_DIGSIG', 'RA_KEY_KEYENC']],
    ['RA_EXPKEYSET_B', ['RA_EXTKEY_SERVERAUTH', 'RA_EXTKEY_CLIENTAUTH', 'RA_EXTKEY_EMAILPROT']],
    ['RA_KEY_CODING', ['RA_CHARSET']], ['RA_KEY_SIGALG', ['RA_TEMPL_SIGNATURE_ALGORITHM_LIST']]],
  'data_renew.htm': [['RA_KEY_SETTINGS_B', ['RA_KEY_EXPORT', 'RA_KEY_STRONGPROT']], ['RA_KEY_SIGALG', ['RA_TEMPL_SIGNATURE_ALGORITHM_LIST']],
    ['RA_FORM_NAMES', ['RA_NAME', 'RA_SURNAME']]],
  'data_qmc.htm': [['COMMENTS_B', ['RA_POLICY_TYPE']], ...TITLE_ROWS, ['RA_PERSONALNUM_B', ['RA_RC']],
    ['mandatary', ['MANDATARY_NAME', 'MANDATARY_SURNAME', 'MANDATARY_COUNTRY', 'MANDATARY_SN2_TYPE']],
    ['MANDATARY_SN_VALUE_BLOCK', ['MANDATARY_SN_VALUE']], ['MANDATARY_IDC_PAS_BLOCK', ['MANDATARY_SN2_TYPE', 'MANDATARY_SN2_VALUE']],
    ['MANDATARY_O_B', ['MANDATARY_O', 'MANDATARY_O_SELECT']], ['RA_OU_B', ['RA_ORG_UNIT', 'RA_OU1_B', 'RA_OU2_B']], ...UNIT_ROWS,
    ['MANDATARY_ORGANIZATION_ID_B', ['MANDATARY_ORGANIZATION_ID_TYPE', 'MANDATARY_ORGANIZATION_ID_VALUE',
      'MANDATARY_ORGANIZATION_ID_VALUE_DESCRIPTION']], ['ORG_COUNTRY_B', ['ORG_COUNTRY']], ['RA_JOBTITLE_B', ['RA_JOBTITLE']],
    ['MANDATE_TYPE_TEXTBOX_B', ['MANDATE_TYPE_TEXTBOX']], ['MANDATE_TYPE_LIST_B', ['MANDATE_TEMPLATE_LIST']],
    ['ADDRESS_B', ['RA_ADDR_TITLE', 'tbl1']], ['tbl1', ['RA_ADDR_IN_REQ_B', 'RA_STREET', 'RA_HOUSE_NUM', 'RA_CITY', 'RA_PSC', 'RA_LOCALITY']],
    ...ADDRESS_ROWS.slice(0, 1), ['RA_CERT_ZIPMAIL', ['ZIP1', 'ZIP0']], ['RA_KEY_CSPNAME', ['RA_TEMPL_CSP_LIST']]],
};

test('every element sits inside the block that shows and hides it', () => {
  for (const [page, pairs] of Object.entries(CONTAINS)) {
    const { doc } = read(page);
    for (const [outer, inner] of pairs) {
      const o = doc.getElementById(outer);
      assert.ok(o, `${page}: block ${outer} missing`);
      for (const id of inner) {
        const e = doc.getElementById(id);
        assert.ok(e, `${page}: element ${id} missing`);
        assert.ok(o !== e && o.contains(e), `${page}: ${id} is not inside ${outer}`);
      }
    }
  }
});

test('forms carry the names the page scripts and the application use', () => {
  const cases = [
    // page, element, name of its form
    ['data_qc.htm', 'RA_COUNTRY', 'client'], ['data_qc.htm', 'RA_TYPEID', 'certUsage'],
    ['data_qc.htm', 'OrgSKIDTypePrimaryID_Type', 'OrgSKIDType_Form'], ['data_qc.htm', 'RA_STREET', 'address'],
    ['data_qc.htm', 'RA_ANS_UPN', 'altname'], ['data_qmc.htm', 'MANDATARY_COUNTRY', 'mandatary'],
    ['data_qmc.htm', 'MANDATARY_SN2_TYPE', 'mandatary'], ['data_qmc.htm', 'RA_STREET', 'address'],
    ['data_persinf.htm', 'RA_STREET', 'address'], ['data_renew.htm', 'RA_NAME', 'names'],
    ['selprofilqc.htm', 'FOS1', 'frm'], ['selprofilqd.htm', 'FOS1', 'frm'], ['selprofilsc.htm', 'SC0', 'frm'],
    ['selprofiles.htm', 'CARD0', 'frm'], ['selprofilssl.htm', 'SSL0', 'frm'],
  ];
  for (const [page, id, form] of cases) {
    const e = read(page).doc.getElementById(id);
    assert.equal(e.form?.getAttribute('name'), form, `${page}: form of ${id}`);
  }
  // The expert switch of the selection page is carried but never shown.
  const { doc } = read('selcert_renew.htm');
  for (const id of ['ODB1', 'ODB0']) assert.ok(doc.getElementById(id).closest('tr').classList.contains('hidden_item'), id);
});

test('home links sit in the blocks the application hides', () => {
  const { doc } = read('home.htm');
  const cases = [['QC_B', 'URL_REQ_QC'], ['QES_B', 'URL_REQ_QES'], ['QMC_B', 'URL_REQ_QMC'], ['QS-PE-CZSK_B', 'URL_REQ_QS-PE-CZSK'],
    ['QD_B', 'URL_REQ_QD'], ['QU_EID_CZ_B', 'URL_REQ_QU-EID-CZ'], ['SC_B', 'URL_REQ_SC'], ['S_EID_B', 'URL_REQ_S-EID'],
    ['SES_B', 'URL_REQ_SES'], ['SSL_B', 'URL_REQ_SSL'], ['RSQ_B', 'URL_REQ_RQC'], ['RSC_B', 'URL_REQ_RSC'],
    ['RQD_B', 'URL_REQ_RQD'], ['R_B', 'URL_LOAD_REQUEST']];
  for (const [block, href] of cases) {
    const links = [...doc.querySelectorAll(`a[href="${href}"]`)];
    assert.equal(links.length, 1, href);
    assert.equal(links[0].closest('[id]').id, block, `${href} inside ${block}`);
  }
  for (const c of ['RENEW_A']) assert.ok(doc.getElementById(c).classList.contains('listed-td1'), c);
  assert.ok(doc.querySelector('table.tableHome td.listed-td2 #RENEW_B'));
});

test('page texts around the fields the application fills', () => {
  const renew = read('data_renew.htm').doc;
  assert.equal(renew.getElementById('RA_KEYLEN_LIST').nextSibling.textContent, 'b, ');
  assert.equal(renew.getElementById('RA_KEYLEN_LIST').nextSibling.nextSibling.id, 'RA_TEMPL_ALG');
  assert.equal(renew.getElementById('RA_TEMPL_VALIDITY').nextSibling.textContent, ' months');
  const ss = read('data_ss.htm').doc.getElementById('RA_PEM_REQ');
  assert.deepEqual([ss.getAttribute('rows'), ss.getAttribute('cols')], ['10', '66']);
  const qmc = read('data_qmc.htm').doc;
  assert.equal(qmc.documentElement.getAttribute('lang'), 'sk');
  assert.equal(qmc.getElementById('RA_ADDR_TITLE').textContent, 'Adresa [+] Rozbaliť');
  for (const page of ['data_qc.htm', 'data_sc.htm', 'data_sc_exp.htm']) {
    assert.equal(read(page).doc.getElementById('RA_ADDR_TITLE').textContent, 'Address [+] Expand', page);
  }
  // The data pages run their load function from the body.
  for (const page of ['data_qc.htm', 'data_qmc.htm', 'data_sc.htm', 'data_sc_exp.htm', 'data_ssl.htm', 'data_renew.htm',
    'data_persinf.htm', 'data_ss.htm']) {
    assert.equal(read(page).doc.body.getAttribute('onload'), 'ondocload()', page);
  }
});
