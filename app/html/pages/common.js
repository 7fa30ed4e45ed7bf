/* Functions shared by every resource page of Jex Ulvent.
 * The pages are shown in WebKit (standards mode): only standard DOM is used
 * here; MSHTML-only calls (document.all, event.srcElement, attachEvent) have
 * standard counterparts (getElementById, event.target, addEventListener). */

var JEX_CA_NAME = "Jex";
var JEX_CONTACT_MAIL = "info@jex.example";
var JEX_HOME_URL = "https://www.jex.example/";
var JEX_CONTACTS_URL = "https://www.jex.example/contacts/";
var JEX_ERR_COLOR = "#FFC0C0";

// Every navigation of the page script goes through here, so tests can stub it.
function jexGo(url) {
  self.location = url;
}

// MSHTML's getElementById also finds an element by name; the pages and the
// application rely on that for the selects named RA_KEY_VALIDITY, RA_KEY_USAGE
// and RA_CHARSET.
function jexEl(id) {
  if (id === null || id === undefined || id === "") return null;
  var e = document.getElementById(id);
  if (e) return e;
  var l = document.getElementsByName(id);
  return l.length ? l[0] : null;
}

function jexEscapeHtml(s) {
  return String(s).replace(/[&<>"']/g, function (c) {
    return { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c];
  });
}

// True when neither the element nor an ancestor is hidden by class or style.
function jexIsShown(e) {
  for (var n = e; n && n.nodeType === 1; n = n.parentNode) {
    if (n.classList && n.classList.contains("hidden_item")) return false;
    if (n.style && n.style.display === "none") return false;
    if (n.hidden) return false;
  }
  return true;
}

function jexMark(e, focus) {
  e.style.backgroundColor = JEX_ERR_COLOR;
  if (focus && jexIsShown(e) && !e.disabled) {
    try { e.focus(); } catch (x) { /* not focusable */ }
  }
}

function jexInsertHere(node) {
  var s = document.currentScript;
  if (s && s.parentNode) s.parentNode.insertBefore(node, s);
  else if (document.body) document.body.appendChild(node);
}

function IfFindVal(text, part) {
  if (text === null || text === undefined) return false;
  if (part === null || part === undefined || part === "") return false;
  return String(text).indexOf(part) >= 0;
}

function SetFocus(id) {
  var e = jexEl(id);
  if (e) {
    try { e.focus(); } catch (x) { /* not focusable */ }
  }
}

function SetMaxLength(id, len) {
  var e = jexEl(id);
  var n = parseInt(len, 10);
  if (e && n > 0) e.maxLength = n;
}

function ReplaceLabelText(id, text) {
  var e = jexEl(id);
  if (!e) return;
  if (e.tagName === "LABEL") {
    e.textContent = text;
    return;
  }
  var row = e.closest ? e.closest("tr") : null;
  if (!row || !row.cells.length) return;
  var cell = row.cells[0];
  var label = cell.getElementsByTagName("label")[0];
  (label || cell).innerHTML = text;
}

function ReplaceExampleText(id, text) {
  var e = jexEl(id);
  if (!e) return;
  var row = e.closest ? e.closest("tr") : null;
  if (!row || !row.cells.length) return;
  row.cells[row.cells.length - 1].innerHTML = text;
}

function SetErrHighlight(id, flag) {
  var e = jexEl(id);
  if (!e) return;
  if (flag === "TRUE") jexMark(e, true);
  else e.style.backgroundColor = "";
}

function RemoveSelectOption(id, value) {
  var s = jexEl(id);
  if (!s || !s.options) return;
  for (var i = s.options.length - 1; i >= 0; i--) {
    if (s.options[i].value === value) {
      s.remove(i);
      return;
    }
  }
}

function removeSelectOptions(id) {
  var s = jexEl(id);
  if (!s || !s.options) return;
  while (s.options.length) s.remove(0);
}

function addSelectOption(id, value, text, selected) {
  var s = jexEl(id);
  if (!s || !s.options) return;
  var o = document.createElement("option");
  o.value = value;
  o.text = text; // text, never markup
  s.add(o);
  if (selected === "true") {
    o.selected = true;
    if (typeof s.onchange === "function") s.onchange();
  }
}

function SetFullWidth() {
  var a = document.getElementById("RENEW_A");
  if (!a) return;
  a.style.width = "100%";
  var b = document.getElementById("ULVENT_B");
  if (b) b.style.height = "350px";
}

var jexValidationRules = {};

function addElementValidationRule(id, expr, message) {
  var re;
  try {
    re = new RegExp(expr);
  } catch (x) {
    return; // a broken expression from the configuration is left out
  }
  if (!jexValidationRules[id]) jexValidationRules[id] = [];
  jexValidationRules[id].push({ re: re, message: message });
}

function validateElementRule(id) {
  var e = jexEl(id);
  var rules = jexValidationRules[id];
  if (!e || !rules) return true;
  for (var i = 0; i < rules.length; i++) {
    if (!rules[i].re.test(e.value)) {
      jexMark(e, true);
      alert(rules[i].message);
      return false;
    }
  }
  return true;
}

var JEX_ALLOWED_CHARS = /^[0-9A-Za-z\u00C1-\u017D\u00E1-\u017E.,:\-@\/_"()' ]*$/;

// Fields in a hidden block are skipped: the user can neither see nor fill them.
function TestValues(tagName, charCheck) {
  var list = document.getElementsByTagName(tagName);
  for (var i = 0; i < list.length; i++) {
    var e = list[i];
    var type = (e.type || "").toLowerCase();
    if (type !== "text" && type !== "textarea" && type !== "password") continue;
    if (!jexIsShown(e)) continue;
    var v = e.value;
    var msg = null;
    if (IfFindVal(e.className, "mandatory") && v === "") {
      msg = "Field highlighted in red colour must be filled in!";
    } else if (e.maxLength > 0 && v.length > e.maxLength) {
      msg = "Field highlighted in red colour is too long (" + v.length + "). Maximum length is " + e.maxLength;
    } else if (charCheck && v !== "" && !e.hasAttribute("jex_nocheck") && !JEX_ALLOWED_CHARS.test(v)) {
      msg = "There appeared disallowed character in red colour field!";
    }
    if (msg !== null) {
      jexMark(e, true);
      alert(msg);
      return false;
    }
    e.style.backgroundColor = "";
    if (e.id && !validateElementRule(e.id)) return false;
  }
  return true;
}

function ChallengePasswordCheck(id) {
  var e = jexEl(id);
  if (!e) {
    alert("Internal error, element name: " + id);
    return false;
  }
  var v = e.value;
  if (v.length < 4 || v.length > 32) {
    jexMark(e, true);
    alert("Incorrect challenge password length. 4-32 characters are expected");
    return false;
  }
  if (!/^[A-Za-z0-9]+$/.test(v)) {
    jexMark(e, true);
    alert("Only a restricted list of characters are expected.\n\nAllowed characters are:\nA,B,...,Z\na,b,...,z\n0,1,...,9");
    return false;
  }
  e.style.backgroundColor = "";
  return true;
}

// Kept for pages that name them; they have no behaviour of their own.
function doBox() { return true; }
function doCheck() { return true; }

function FindFirstTagName(parent, tag) {
  if (!parent) return null;
  var t = String(tag).toUpperCase();
  var kids = parent.children;
  for (var i = 0; i < kids.length; i++) if (kids[i].tagName === t) return kids[i];
  for (var j = 0; j < kids.length; j++) {
    var f = FindFirstTagName(kids[j], tag);
    if (f) return f;
  }
  return null;
}

var JEX_COUNTRIES = {
  AD: "Andorra", AE: "United Arab Emirates", AF: "Afghanistan", AG: "Antigua and Barbuda", AI: "Anguilla",
  AL: "Albania", AM: "Armenia", AO: "Angola", AQ: "Antarctica", AR: "Argentina", AS: "American Samoa",
  AT: "Austria", AU: "Australia", AW: "Aruba", AX: "\u00C5land Islands", AZ: "Azerbaijan",
  BA: "Bosnia and Herzegovina", BB: "Barbados", BD: "Bangladesh", BE: "Belgium", BF: "Burkina Faso",
  BG: "Bulgaria", BH: "Bahrain", BI: "Burundi", BJ: "Benin", BL: "Saint Barth\u00E9lemy", BM: "Bermuda",
  BN: "Brunei Darussalam", BO: "Bolivia", BQ: "Bonaire, Sint Eustatius and Saba", BR: "Brazil",
  BS: "Bahamas", BT: "Bhutan", BV: "Bouvet Island", BW: "Botswana", BY: "Belarus", BZ: "Belize",
  CA: "Canada", CC: "Cocos (Keeling) Islands", CD: "Congo, Democratic Republic of the",
  CF: "Central African Republic", CG: "Congo", CH: "Switzerland", CI: "C\u00F4te d'Ivoire",
  CK: "Cook Islands", CL: "Chile", CM: "Cameroon", CN: "China", CO: "Colombia", CR: "Costa Rica",
  CU: "Cuba", CV: "Cabo Verde", CW: "Cura\u00E7ao", CX: "Christmas Island", CY: "Cyprus",
  CZ: "Czech Republic", DE: "Germany", DJ: "Djibouti", DK: "Denmark", DM: "Dominica",
  DO: "Dominican Republic", DZ: "Algeria", EC: "Ecuador", EE: "Estonia", EG: "Egypt",
  EH: "Western Sahara", ER: "Eritrea", ES: "Spain", ET: "Ethiopia", FI: "Finland", FJ: "Fiji",
  FK: "Falkland Islands", FM: "Micronesia", FO: "Faroe Islands", FR: "France", GA: "Gabon",
  GB: "United Kingdom", GD: "Grenada", GE: "Georgia", GF: "French Guiana", GG: "Guernsey", GH: "Ghana",
  GI: "Gibraltar", GL: "Greenland", GM: "Gambia", GN: "Guinea", GP: "Guadeloupe",
  GQ: "Equatorial Guinea", GR: "Greece", GS: "South Georgia and the South Sandwich Islands",
  GT: "Guatemala", GU: "Guam", GW: "Guinea-Bissau", GY: "Guyana", HK: "Hong Kong",
  HM: "Heard Island and McDonald Islands", HN: "Honduras", HR: "Croatia", HT: "Haiti", HU: "Hungary",
  ID: "Indonesia", IE: "Ireland", IL: "Israel", IM: "Isle of Man", IN: "India",
  IO: "British Indian Ocean Territory", IQ: "Iraq", IR: "Iran", IS: "Iceland", IT: "Italy",
  JE: "Jersey", JM: "Jamaica", JO: "Jordan", JP: "Japan", KE: "Kenya", KG: "Kyrgyzstan",
  KH: "Cambodia", KI: "Kiribati", KM: "Comoros", KN: "Saint Kitts and Nevis",
  KP: "Korea, Democratic People's Republic of", KR: "Korea, Republic of", KW: "Kuwait",
  KY: "Cayman Islands", KZ: "Kazakhstan", LA: "Lao People's Democratic Republic", LB: "Lebanon",
  LC: "Saint Lucia", LI: "Liechtenstein", LK: "Sri Lanka", LR: "Liberia", LS: "Lesotho",
  LT: "Lithuania", LU: "Luxembourg", LV: "Latvia", LY: "Libya", MA: "Morocco", MC: "Monaco",
  MD: "Moldova", ME: "Montenegro", MF: "Saint Martin (French part)", MG: "Madagascar",
  MH: "Marshall Islands", MK: "North Macedonia", ML: "Mali", MM: "Myanmar", MN: "Mongolia",
  MO: "Macao", MP: "Northern Mariana Islands", MQ: "Martinique", MR: "Mauritania", MS: "Montserrat",
  MT: "Malta", MU: "Mauritius", MV: "Maldives", MW: "Malawi", MX: "Mexico", MY: "Malaysia",
  MZ: "Mozambique", NA: "Namibia", NC: "New Caledonia", NE: "Niger", NF: "Norfolk Island",
  NG: "Nigeria", NI: "Nicaragua", NL: "Netherlands", NO: "Norway", NP: "Nepal", NR: "Nauru",
  NU: "Niue", NZ: "New Zealand", OM: "Oman", PA: "Panama", PE: "Peru", PF: "French Polynesia",
  PG: "Papua New Guinea", PH: "Philippines", PK: "Pakistan", PL: "Poland",
  PM: "Saint Pierre and Miquelon", PN: "Pitcairn", PR: "Puerto Rico", PS: "Palestine, State of",
  PT: "Portugal", PW: "Palau", PY: "Paraguay", QA: "Qatar", RE: "R\u00E9union", RO: "Romania",
  RS: "Serbia", RU: "Russian Federation", RW: "Rwanda", SA: "Saudi Arabia", SB: "Solomon Islands",
  SC: "Seychelles", SD: "Sudan", SE: "Sweden", SG: "Singapore",
  SH: "Saint Helena, Ascension and Tristan da Cunha", SI: "Slovenia", SJ: "Svalbard and Jan Mayen",
  SK: "Slovakia", SL: "Sierra Leone", SM: "San Marino", SN: "Senegal", SO: "Somalia", SR: "Suriname",
  SS: "South Sudan", ST: "Sao Tome and Principe", SV: "El Salvador", SX: "Sint Maarten (Dutch part)",
  SY: "Syrian Arab Republic", SZ: "Eswatini", TC: "Turks and Caicos Islands", TD: "Chad",
  TF: "French Southern Territories", TG: "Togo", TH: "Thailand", TJ: "Tajikistan", TK: "Tokelau",
  TL: "Timor-Leste", TM: "Turkmenistan", TN: "Tunisia", TO: "Tonga", TR: "Turkey",
  TT: "Trinidad and Tobago", TV: "Tuvalu", TW: "Taiwan", TZ: "Tanzania", UA: "Ukraine", UG: "Uganda",
  UM: "United States Minor Outlying Islands", US: "United States", UY: "Uruguay", UZ: "Uzbekistan",
  VA: "Holy See", VC: "Saint Vincent and the Grenadines", VE: "Venezuela",
  VG: "Virgin Islands (British)", VI: "Virgin Islands (U.S.)", VN: "Viet Nam", VU: "Vanuatu",
  WF: "Wallis and Futuna", WS: "Samoa", YE: "Yemen", YT: "Mayotte", ZA: "South Africa",
  ZM: "Zambia", ZW: "Zimbabwe"
};
var JEX_COUNTRY_FIRST = ["CZ", "SK"];
var JEX_COUNTRY_EUROPE = ["AD", "AL", "AT", "BA", "BE", "BG", "BY", "CH", "CY", "DE", "DK", "EE",
  "ES", "FI", "FO", "FR", "GB", "GI", "GR", "HR", "HU", "IE", "IS", "IT", "LI", "LT", "LU", "LV",
  "MC", "MD", "ME", "MK", "MT", "NL", "NO", "PL", "PT", "RO", "RS", "RU", "SE", "SI", "SM", "TR",
  "UA", "US"];

function jexCountryGroups() {
  var used = {};
  JEX_COUNTRY_FIRST.concat(JEX_COUNTRY_EUROPE).forEach(function (c) { used[c] = true; });
  var rest = Object.keys(JEX_COUNTRIES).filter(function (c) { return !used[c]; });
  var byName = function (a, b) { return JEX_COUNTRIES[a].localeCompare(JEX_COUNTRIES[b], "en"); };
  return [JEX_COUNTRY_FIRST, JEX_COUNTRY_EUROPE.slice().sort(byName), rest.sort(byName)];
}

// Appends the three option groups to a select: the one given (element or
// id) or, called from a script inside a select, that select.
function InsertCountryList(target) {
  var s = typeof target === "string" ? jexEl(target) : target;
  if (!s && document.currentScript) s = document.currentScript.parentNode;
  if (!s || s.tagName !== "SELECT") return;
  jexCountryGroups().forEach(function (group) {
    var g = document.createElement("optgroup");
    g.label = "----------";
    group.forEach(function (code) {
      var o = document.createElement("option");
      o.value = code;
      o.text = JEX_COUNTRIES[code];
      g.appendChild(o);
    });
    s.appendChild(g);
  });
}

// DOM insertion in place of the calling script stands in for document.write.
function InsertCountryListSelect(id, name, onclick, cls) {
  var s = document.createElement("select");
  s.id = id;
  s.name = name;
  if (onclick) s.setAttribute("onclick", onclick);
  if (cls) s.className = cls;
  InsertCountryList(s);
  jexInsertHere(s);
  return s;
}

function SetHelpText2Img() {
  var l = document.getElementsByClassName("img_help");
  for (var i = 0; i < l.length; i++) if (l[i].tagName === "IMG") l[i].title = "Help";
}

function InsertCAName() {
  jexInsertHere(document.createTextNode(JEX_CA_NAME));
}

function InsertMailTo() {
  var a = document.createElement("a");
  a.href = "mailto:" + JEX_CONTACT_MAIL;
  a.textContent = JEX_CONTACT_MAIL;
  jexInsertHere(a);
}

function doEnableItem(id) {
  var e = jexEl(id);
  if (e) e.disabled = false;
  var l = document.getElementById(id + "T");
  if (l) l.style.color = "#4C4C4C";
}

function doDisableItem(id) {
  var e = jexEl(id);
  if (e) e.disabled = true;
  var l = document.getElementById(id + "T");
  if (l) l.style.color = "#888888";
}

function jexCheck(id) {
  var e = jexEl(id);
  if (e) e.checked = true;
}

function MandateTypeCheck(id) {
  var e = jexEl(id);
  if (!e || e.value === "") return true;
  if (/[0-9]{4}/.test(e.value)) return true;
  jexMark(e, true);
  alert("Typ mandátu je ve špatném formátu - zadejte 4 číslice!");
  return false;
}

function SN2Check(text) {
  if (!text) return true;
  if (/^[A-Za-z0-9_\-]{5,20}$/.test(text)) return true;
  alert("IDC/PAS number is not listed correctly!");
  return false;
}

function OrgIDCheck(text) {
  if (!text) return true;
  if (/^[A-Za-z0-9_\-]{5,20}$/.test(text)) return true;
  alert("Organization identifier is not listed correctly!");
  return false;
}

function EmailCheck(text) {
  if (/^([a-zA-Z0-9_\.\-])+\@(([a-zA-Z0-9\-])+\.)+([a-zA-Z0-9]{2,4})+$/.test(text)) return true;
  alert("E-mail  address is not entered correct!");
  return false;
}

function IsValidSLDFormat(name) {
  return /^(www\.)?[a-z0-9]+\.[a-z]{2,6}$/i.test(name);
}

function IsValidDomainFormat(name) {
  return /^([a-z0-9]([a-z0-9\-]{0,61}[a-z0-9])?\.){1,3}[a-z]{2,6}$/i.test(name);
}

function GetTLD(name) {
  var m = /([^.]+\.[^.]+)$/.exec(name || "");
  return m ? m[1] : null;
}

function IsValidIpAddress(text) {
  var m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(text || "");
  if (!m) return false;
  for (var i = 1; i <= 4; i++) if (parseInt(m[i], 10) > 255) return false;
  return true;
}

function IPCheck(text) {
  if (IsValidIpAddress(text)) return true;
  alert("IP address is not entered correct!");
  return false;
}

function CNValidation(text) {
  if (!text) return true;
  if (IsValidIpAddress(text)) {
    alert("CN contains the IP address!");
    return false;
  }
  if (IsValidDomainFormat(text)) {
    alert("CN contains the domain address!");
    return false;
  }
  return true;
}

function ReplaceAllClasses(find, repl) {
  var all = document.getElementsByTagName("*");
  for (var i = 0; i < all.length; i++) {
    var c = all[i].getAttribute("class");
    if (IfFindVal(c, find)) all[i].setAttribute("class", c.replace(find, function () { return repl; }));
  }
}

function ReplaceClassName(id, oldName, newName) {
  var e = jexEl(id);
  if (!e) return;
  var c = e.className || "";
  if (IfFindVal(c, newName)) return;
  if (IfFindVal(c, oldName)) e.className = c.replace(oldName, function () { return newName; });
  else e.className = newName;
}

function SetInnerHtml(id, html) {
  var e = jexEl(id);
  if (e) e.innerHTML = html;
}

function SetClassName(id, cls) {
  var e = jexEl(id);
  if (e) e.className = cls;
}

function SetElmVal(id, value) {
  var e = jexEl(id);
  if (e) e.value = value;
}

function jexShow(id, show, display) {
  var e = jexEl(id);
  if (!e) return;
  if (show) {
    e.classList.remove("hidden_item");
    if (display !== undefined) e.style.display = display;
  } else {
    e.classList.add("hidden_item");
  }
}

function documentWriteCopyright() {
  var f = document.getElementById("divFooter");
  if (!f) return;
  while (f.firstChild) f.removeChild(f.firstChild);
  f.appendChild(document.createTextNode("\u00A9 " + JEX_CA_NAME + " certification authority. All rights reserved. "));
  [[JEX_HOME_URL, "Home page"], [JEX_CONTACTS_URL, "Contacts"]].forEach(function (l, i) {
    if (i) f.appendChild(document.createTextNode(" | "));
    var a = document.createElement("a");
    a.className = "paticka_odkaz";
    a.href = l[0];
    a.target = "_blank";
    a.textContent = l[1];
    f.appendChild(a);
  });
}

/* ---- Collapsible tables of the data pages and the summary ---- */

var JEX_EXPAND = "[+] Expand", JEX_COLLAPSE = "[-] Collapse";

// Collapsing hides every row but the first (or the whole element when it has
// no rows); the link text swaps its marker and keeps the text before it.
function jexToggleTable(tableId, linkId, collapsable, texts) {
  var t = jexEl(tableId);
  if (!t) return;
  var exp = texts ? texts[0] : JEX_EXPAND, col = texts ? texts[1] : JEX_COLLAPSE;
  var collapse = collapsable && t.getAttribute("data-collapsed") !== "1";
  t.setAttribute("data-collapsed", collapse ? "1" : "0");
  if (t.rows) {
    for (var i = 1; i < t.rows.length; i++) t.rows[i].style.display = collapse ? "none" : "";
  } else {
    t.style.display = collapse ? "none" : "";
  }
  var l = jexEl(linkId);
  if (l) {
    var s = l.textContent;
    if (collapse) s = s.indexOf(col) >= 0 ? s.replace(col, exp) : (s.indexOf(exp) >= 0 ? s : s + " " + exp);
    else s = s.indexOf(exp) >= 0 ? s.replace(exp, col) : (s.indexOf(col) >= 0 ? s : s + " " + col);
    l.textContent = s;
  }
}

/* ---- Auto-completion of the data pages ---- */

var jexAutoRules = [];

function jexAutoInsert(target, rule) {
  if (!target || !rule) return;
  var parts = String(rule).split("+").map(function (p) {
    p = p.trim();
    var lit = p.length >= 2 && p.charAt(0) === "'" && p.charAt(p.length - 1) === "'";
    return lit ? { text: p.slice(1, -1) } : { id: p };
  });
  jexAutoRules.push({ target: target, parts: parts });
}

// title2Id: the id (or a list of ids) of the second title field, joined with ", ".
function jexAutoBuild(rule, title2Id) {
  var title2 = [].concat(title2Id);
  var out = "";
  rule.parts.forEach(function (p) {
    var v;
    if (p.id !== undefined) {
      var e = jexEl(p.id);
      v = e ? e.value : "";
    } else {
      v = p.text;
    }
    if (v === "") return;
    if (out === "") out = v;
    else out += (p.id !== undefined && title2.indexOf(p.id) >= 0 ? ", " : " ") + v;
  });
  var t = jexEl(rule.target);
  if (t) t.value = out; // a value, never markup
}

function jexAutoProcess(field, title2Id) {
  if (!field) return;
  var id = typeof field === "string" ? field : field.id;
  jexAutoRules.forEach(function (r) {
    var src = r.parts.some(function (p) { return p.id === id; });
    var emptied = r.target === id && jexEl(id) && jexEl(id).value === "";
    if (src || emptied) jexAutoBuild(r, title2Id);
  });
}

// Every text field (but the excluded ones) reports its changes.
function jexAutoAttach(exclude) {
  var l = document.getElementsByTagName("input");
  for (var i = 0; i < l.length; i++) {
    var e = l[i];
    if ((e.type || "").toLowerCase() !== "text" || exclude.indexOf(e.id) >= 0) continue;
    var h = function (ev) { processAutoComplete(ev.target); };
    e.addEventListener("change", h);
    e.addEventListener("input", h);
  }
}

/* ---- Keys ---- */

// Enter (13) runs the page's Continue action and is always swallowed.
function jexEnterRuns(action) {
  document.addEventListener("keydown", function (ev) {
    if (ev.keyCode === 13) {
      ev.preventDefault();
      action();
    }
  }, true);
}

function OnChangeCSPGo() {
  var s = document.getElementById("RA_CSP_LIST");
  if (s && s.selectedIndex >= 0) jexGo("URL_ONCHANGE_CSP_" + s.selectedIndex);
}
