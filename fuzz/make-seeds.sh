#!/usr/bin/env bash
# Generates the fuzz targets' seed corpora into DIR/<target>/: small valid
# inputs of each parser, made now with the openssl command the tests use for
# their fixtures (keys are made here and never kept in the tree).
set -eu
out="${1:?usage: $0 DIR}"
src_top=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/jex_fuzz_seeds.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
next="$tmp/next"
mkdir -p "$next"
for t in xml_config ini registry_values formatter base64_pem_hex names extensions readers param cms \
    ats_hash_index ra_response stored_renewal \
    crl certificate ocsp timestamp cades ca_list card_objects card_loader dictionary request; do
  mkdir -p "$next/$t"
done
ossl() { openssl "$@" 2>/dev/null; }
# A seed with a one-byte selector in front.
with_byte() { { printf "\\x$1"; cat "$2"; } >"$3"; }

# ---- configuration, ini, registry values, formats ----
cat >"$next/xml_config/full.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<jexulvent>
  <csplist><csp name="Jex Card CSP" card="TRUE" sscd="TRUE" default="TRUE" enabled="TRUE" proof="TRUE"/></csplist>
  <profiles><profile id="FOS0" enabled="FALSE" disabled_types="QC,SC"/></profiles>
  <urllist><url type="standard" address="https://ra.example/s"/><url type="qualified" address="https://ra.example/q"/></urllist>
  <certtypes>SC,QC</certtypes><zav>TRUE</zav><project>P</project><language>en</language><locale>czech</locale>
  <ext_persinfo certtypes="QC"/><save_request file="TRUE" csp="FALSE"/>
  <command_line><qual>1</qual></command_line>
  <content><qmc><a>1</a></qmc><sc><b>2</b></sc><qc><c>3</c></qc></content>
  <datapages>
    <form id="f" certype="QC" profile="FOS1" expert="TRUE" hidden="TRUE"/>
    <tables tablename="t" collapsable="FALSE"/>
    <datafield fieldname="CN" certype="QC" profile="2" mandatory="TRUE" maxlength="64" labelValue="Name">
      <beginsWith iserror="TRUE">x</beginsWith><contains>@</contains>
      <validation expr="^.+$"><msg lang="cz">chyba</msg><msg lang="en">error</msg></validation>
      <select><option value="1" selected="TRUE">one</option></select>
    </datafield>
  </datapages>
  <mandates><mandate type="A">text &amp; more</mandate></mandates>
</jexulvent>
XML
printf '<jexulvent><zav>TRUE</zav><!-- c --><![CDATA[x]]></jexulvent>' >"$next/xml_config/small.xml"
printf '; comment\n[Log]\nLogLevel = 5\nLogState="on"\n\n[Other]\nkey=value ; not a comment\n  spaced key  =  "quoted"  \n' >"$next/ini/log.ini"
printf '\xff\xfe[\x00S\x00]\x00\n\x00k\x00=\x00v\x00\n\x00' >"$next/ini/utf16.ini"
printf '# jex registry values 1\nLogFile\t1\tt:%%2Ftmp%%2Fjex.log\nLogLevel\t4\th:05000000\n\t1\tt:default\nMulti\t7\tt:a%%00b%%00%%00\n' \
  >"$next/registry_values/values"
printf '\x40%%s|%%-5d|%%05x|%%hs|%%S|%%c|%%.3s|%%I64u|%%p|%%%%|%%*d' >"$next/formatter/basic"
printf '\x10%%16000000d%%.*s%%#o%%+e%%g' >"$next/formatter/wide"

# ---- registration server answers ----
printf '<?xml version="1.0" encoding="UTF-8"?>\n<Envelope><Body status="ok">\n<ReqID ca_type="QCA">\n 123456 \n</ReqID><ReqID ca_type="SCA">7</ReqID></Body></Envelope>\n' \
  >"$next/ra_response/accepted.xml"
printf '<Envelope><Body status="error"><Error><Code>42</Code><Message>\xc5\xbd\xc3\xa1dost</Message></Error></Body></Envelope>' \
  >"$next/ra_response/denied.xml"
printf '<!DOCTYPE E [<!ENTITY n "5">]><E><Body status="ok"><ReqID ca_type="Q">&n;</ReqID></Body></E>' >"$next/ra_response/entity.xml"
printf 'https://ra.example.cz:8443/ra/renew' >"$next/ra_response/url"

# ---- certificates, requests, PKCS#7, CMS, time stamps ----
cat >"$tmp/ext.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
C = CZ
O = Jex Test
CN = Jan Nov\C3\A1k
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[user_ext]
subjectAltName = email:jan@example.org,DNS:example.org,URI:https://example.org/,IP:192.0.2.1,otherName:1.2.3.4;UTF8:other,dirName:dir_sect
certificatePolicies = 1.2.3.4
extendedKeyUsage = clientAuth,emailProtection
qcStatements = DER:30:0a:30:08:06:06:04:00:8e:46:01:01
[dir_sect]
CN = Dir Name
[tsa_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = critical,timeStamping
CNF
cat >"$tmp/tsa.cnf" <<'CNF'
[tsa]
default_tsa = tsa_config
[tsa_config]
dir = .
serial = tsa.serial
signer_cert = tsa.pem
signer_key = tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ess_cert_id_chain = no
CNF
cd "$tmp"
ossl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -config ext.cnf -extensions ca_ext
ossl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout user.key -out user.req -config ext.cnf \
  -reqexts user_ext
ossl x509 -req -in user.req -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -out user.pem -extfile ext.cnf \
  -extensions user_ext
ossl x509 -in user.pem -outform DER -out user.der
ossl req -in user.req -outform DER -out user.req.der
echo data >data.txt
ossl smime -sign -in data.txt -signer user.pem -inkey user.key -certfile ca.pem -outform DER -out p7.der -nodetach \
  -binary
ossl cms -sign -in data.txt -signer user.pem -inkey user.key -outform DER -out cms.der -nodetach -binary
ossl pkcs12 -export -in user.pem -inkey user.key -certfile ca.pem -passout pass:secret -out user.p12
# A time-stamp answer from a throw-away authority.
ossl req -new -newkey rsa:2048 -nodes -keyout tsa.key -out tsa.req -config ext.cnf
ossl x509 -req -in tsa.req -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -out tsa.pem -extfile ext.cnf \
  -extensions tsa_ext
echo 01 >tsa.serial
ossl ts -query -data data.txt -sha256 -cert -out ts.tsq
ossl ts -reply -config tsa.cnf -queryfile ts.tsq -out ts.tsr || true
ossl ts -reply -config tsa.cnf -queryfile ts.tsq -token_out -out ts.token || true

for f in user.der ca.pem; do [ -s "$f" ] || { echo "make-seeds: openssl could not make $f" >&2; exit 1; }; done
ossl x509 -in ca.pem -outform DER -out ca.der

# readers: selector 0 certificate, 1 request, 2 PKCS#7, 3 CMS, 4 time-stamp answer
with_byte 00 user.der "$next/readers/cert"
with_byte 00 ca.der "$next/readers/ca"
with_byte 01 user.req.der "$next/readers/req"
[ -s p7.der ] && with_byte 02 p7.der "$next/readers/p7"
[ -s cms.der ] && with_byte 03 cms.der "$next/readers/cms"
[ -s cms.der ] && cp cms.der "$next/cms/signed.der"
[ -s ts.token ] && cp ts.token "$next/cms/tstoken.der"
# Stored renewals: a single one, a pair, a standard one and a bare PKCS#7.
if [ -s cms.der ]; then
  ossl cms -cmsout -inform DER -in cms.der -outform PEM -out cms7.pem || true
  if [ -s cms7.pem ]; then
    { printf q; cat cms7.pem; } >"$next/stored_renewal/single.req"
    { printf t; cat cms7.pem cms7.pem; } >"$next/stored_renewal/pair.req"
    { printf s; cat cms7.pem; } >"$next/stored_renewal/standard.req"
    cp cms7.pem "$next/stored_renewal/plain.req"
  fi
fi
printf 'q\xe9\x8a\x00\r\n' >"$next/stored_renewal/bytes.req"
[ -s ts.token ] && with_byte 03 ts.token "$next/readers/tstoken"
[ -s ts.tsr ] && with_byte 04 ts.tsr "$next/readers/tsr"

# param: selector 0 PEM, 1 DER, 2 PKCS#12; bit 7 also reads a key
with_byte 00 user.pem "$next/param/pem"
cat user.pem ca.pem >chain.pem
with_byte 00 chain.pem "$next/param/chain"
with_byte 01 user.der "$next/param/der"
with_byte 82 user.p12 "$next/param/p12"
with_byte 80 user.key "$next/param/key"
[ -s p7.der ] && with_byte 01 p7.der "$next/param/p7"

# base64, PEM, hex
cp user.pem "$next/base64_pem_hex/cert.pem"
cp user.req "$next/base64_pem_hex/req.pem"
ossl pkcs7 -inform DER -in p7.der -out "$next/base64_pem_hex/p7.pem" || true
ossl cms -cmsout -inform DER -in cms.der -out "$next/base64_pem_hex/cms.pem" || true
printf 'CN=Nov\\C3\\A1k\\2C \\"x\\" \\xC3\\xA1 \\' >"$next/base64_pem_hex/hex"

# names: subject and issuer as DER, and one with several values per RDN
ossl x509 -in user.pem -noout -subject -nameopt RFC2253 >/dev/null
cat >name.cnf <<'CNF'
asn1 = SEQUENCE:rdns
[rdns]
c1 = SET:c
c2 = SET:multi
[c]
a = SEQUENCE:cv
[cv]
o = OID:countryName
v = PRINTABLESTRING:CZ
[multi]
a = SEQUENCE:cn
b = SEQUENCE:sn
[cn]
o = OID:commonName
v = UTF8:Petr \C5\BDlut\C3\BD
[sn]
o = OID:serialNumber
v = PRINTABLESTRING:12345
CNF
ossl asn1parse -genconf name.cnf -noout -out "$next/names/multi"
# Issuer and subject of the user certificate, cut out of its DER (the 2nd
# and 4th SEQUENCE at depth 2 of the certificate).
openssl asn1parse -inform DER -in user.der 2>/dev/null |
  awk '/d=2/ && /SEQUENCE/ {n++; if (n==2 || n==4) {split($0, f, /[:= ]+/); print n, f[2], f[6]+f[8]}}' |
  while read -r n off len; do
    dd if=user.der of="$next/names/name$n" bs=1 skip="$off" count="$len" status=none
  done
# extensions: selector = index of the OID in the target's list
cat >san.cnf <<'CNF'
asn1 = SEQUENCE:names
[names]
e = IMPLICIT:1,IA5STRING:jan@example.org
d = IMPLICIT:2,IA5STRING:example.org
u = IMPLICIT:6,IA5STRING:https://example.org/
i = IMPLICIT:7,FORMAT:HEX,OCTETSTRING:C0000201
CNF
ossl asn1parse -genconf san.cnf -noout -out san.der
with_byte 00 san.der "$next/extensions/san"
printf '\x02\x30\x0a\x30\x08\x06\x06\x04\x00\x8e\x46\x01\x01' >"$next/extensions/qc"
printf '\x02\x30\x11\x30\x0f\x06\x06\x04\x00\x8e\x46\x01\x06\x30\x05\x06\x03\x04\x00\x8e' >"$next/extensions/qctype"
printf '\x04\x30\x06\x30\x04\x06\x02\x2a\x03' >"$next/extensions/policies"
printf '\x05\x30\x0a\x06\x08\x2b\x06\x01\x05\x05\x07\x03\x02' >"$next/extensions/eku"
printf '\x07\x30\x0c\x13\x02id\x02\x01\x02\x01\x01\xff\x13\x01p' >"$next/extensions/interconnection"
printf '\x09\x30\x0a\x02\x01\x01\x02\x02\x2a\x01\x04\x01\x00' >"$next/extensions/cardinfo"

# ---- CRLs, OCSP answers, the crypto library's certificates ----
mkdir -p ca/db
: >ca/db/index.txt
echo 1000 >ca/db/crlnumber
cat >ca.cnf <<'CNF'
[ca]
default_ca = ca_sect
[ca_sect]
database = ca/db/index.txt
crlnumber = ca/db/crlnumber
certificate = ca.pem
private_key = ca.key
default_md = sha256
default_crl_days = 7
crl_extensions = crl_ext
[crl_ext]
authorityKeyIdentifier = keyid:always
CNF
ossl ca -config ca.cnf -gencrl -out empty.crl
ossl ca -config ca.cnf -revoke user.pem -crl_reason keyCompromise
ossl ca -config ca.cnf -gencrl -out revoked.crl
for c in empty revoked; do
  [ -s $c.crl ] && ossl crl -in $c.crl -outform DER -out $c.crl.der && cp $c.crl.der "$next/crl/$c.der"
done
with_byte 00 user.der "$next/certificate/user"
with_byte 00 ca.der "$next/certificate/ca"
with_byte 01 user.pem "$next/certificate/user_pem"
ossl ocsp -issuer ca.pem -cert user.pem -no_nonce -reqout ocsp.req
ossl ocsp -index ca/db/index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem -reqin ocsp.req -ndays 1 \
  -respout "$next/ocsp/revoked.der"
ossl ocsp -index ca/db/index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem -reqin ocsp.req -ndays 1 \
  -resp_no_certs -resp_key_id -respout "$next/ocsp/keyid.der"
printf '\x30\x03\x0a\x01\x01' >"$next/ocsp/malformed_request"

# ---- time stamps: selector 0 token, 1 response ----
[ -s ts.token ] && with_byte 00 ts.token "$next/timestamp/token"
[ -s ts.tsr ] && with_byte 01 ts.tsr "$next/timestamp/response"
printf '\x01\x30\x0f\x30\x0d\x02\x01\x02\x30\x08\x0c\x06denied' >"$next/timestamp/rejection"

# ---- CAdES attributes, trusted-CA lists, card attribute values ----
python3 - "$next" <<'PY'
import hashlib, json, subprocess, sys
out = sys.argv[1]
def der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, 'big')
    return bytes([0x80 | len(b)]) + b
def tlv(tag, body):
    return bytes([tag]) + der_len(len(body)) + body
def seq(*parts):
    return tlv(0x30, b''.join(parts))
def oid(dotted):
    a = [int(x) for x in dotted.split('.')]
    body = bytearray([40 * a[0] + a[1]])
    for v in a[2:]:
        chunk = [v & 0x7f]
        v >>= 7
        while v:
            chunk.insert(0, 0x80 | (v & 0x7f))
            v >>= 7
        body += bytes(chunk)
    return tlv(0x06, bytes(body))
def attribute(dotted, value):
    return seq(oid(dotted), tlv(0x31, value))
def read(name):
    try:
        with open(name, 'rb') as f:
            return f.read()
    except OSError:
        return b''
def put(path, data):
    with open(f'{out}/{path}', 'wb') as f:
        f.write(data)
cert = read('user.der')
crl = read('revoked.crl.der')
token = read('ts.token')
sha256 = seq(oid('2.16.840.1.101.3.4.2.1'))
pkcs9 = '1.2.840.113549.1.9.16.2.'
issuer_serial = seq(seq(tlv(0xa4, seq(tlv(0x31, seq(oid('2.5.4.3'), tlv(0x0c, b'Jex CA')))))), tlv(0x02, b'\x10\x01'))
seeds = {
    'signing_cert_v2': (0, attribute(pkcs9 + '47', seq(seq(seq(tlv(0x04, hashlib.sha256(cert).digest()), issuer_serial))))),
    'signing_cert_v1': (0, attribute(pkcs9 + '12', seq(seq(seq(tlv(0x04, hashlib.sha1(cert).digest())))))),
    'policy': (1, attribute(pkcs9 + '15', seq(oid('1.2.3.4.5'), seq(sha256, tlv(0x04, bytes(32))),
                                               seq(seq(oid(pkcs9[:-3] + '5.1'), tlv(0x16, b'https://example.org/p')))))),
    'policy_implied': (1, attribute(pkcs9 + '15', tlv(0x05, b''))),
    'mime': (2, attribute('0.4.0.1733.2.1', tlv(0x0c, b'application/pdf'))),
    'hint': (3, attribute(pkcs9 + '4', seq(tlv(0x0c, b'contract'), oid('1.2.840.113549.1.7.1')))),
    'cert_refs': (4, attribute(pkcs9 + '21', seq(seq(seq(sha256, tlv(0x04, hashlib.sha256(cert).digest())), issuer_serial)))),
    'rev_refs': (5, attribute(pkcs9 + '22', seq(seq(tlv(0xa0, seq(seq(seq(tlv(0x04, hashlib.sha1(crl).digest())))))),
                                                seq(tlv(0xa1, seq(seq(seq(tlv(0xa2, tlv(0x04, bytes(20))),
                                                                          tlv(0x18, b'20260101000000Z'))))))))),
    'cert_values': (6, attribute(pkcs9 + '23', seq(cert))),
    'rev_values': (7, attribute(pkcs9 + '24', seq(tlv(0xa0, seq(crl))))),
    'sig_ts': (8, attribute(pkcs9 + '14', token)),
    'archive_ts_v3': (8, attribute('0.4.0.1733.2.4', token)),
}
for name, (which, data) in seeds.items():
    put(f'cades/{name}', bytes([which]) + data)
# Trusted-CA lists: 0 list alone, 1 a file whose signature fails, 2 a list
# the target signs itself.
pem = subprocess.run(['openssl', 'x509', '-in', 'ca.pem'], capture_output=True, text=True).stdout
lst = json.dumps([{'pem': pem}, {'pem': read('user.pem').decode()}, {'name': 'no pem'}]).encode()
put('ca_list/list', b'\x00' + lst)
put('ca_list/signed', b'\x02' + lst)
header = b'JEXSIG1' + b'Jex Fuzz Signer     ' + b'0123456789ABCDEF0123456789ABCDEF01234567' + (128).to_bytes(4, 'little')
put('ca_list/file', b'\x01' + header + bytes(128) + lst)
# Card attribute records: kind, length (0xff unavailable), value.
def rec(kind, value):
    return bytes([kind, len(value)]) + value
put('card_objects/certificate', rec(0, b'\x01') + rec(1, (2048).to_bytes(8, 'little')) + rec(2, b'20261231') +
    rec(3, 'Jan Novák'.encode()) + rec(4, bytes(range(20))) + rec(5, (1).to_bytes(8, 'little')) +
    rec(6, (3).to_bytes(8, 'little')) + rec(7, (2).to_bytes(8, 'little')) +
    rec(8, (1).to_bytes(8, 'little') + (0x40).to_bytes(8, 'little')) + bytes([9, 0xff]) + rec(9, bytes(8)))
# Scripted module answers (fuzz/fuzz_card_loader_module.cpp): search batches,
# then per attribute read an operation byte (0 value with a length byte,
# 1 with two, 2 not present, 4 a bare length, ...). Variable-length values
# are read twice: their length, then the value.
def val(b):
    return bytes([0, len(b)]) + b
def val2(b):
    return bytes([1, len(b) & 0xff, len(b) >> 8]) + b
def ulong(n):
    return val(n.to_bytes(8, 'little'))
def twice(b):
    return val2(b) + val2(b)
absent = bytes([2])
def storage(label):
    return ulong(0) + twice(label) + val(b'\x01') + val(b'\x01') + val(b'\x00')
put('card_loader/x509', bytes([1, 0]) + ulong(1) + ulong(0) + ulong(1) + storage('Jan Novák'.encode()) +
    absent + ulong(0) + val(b'\x01') + ulong(2) + val(b'20260101') + val(b'20281231') +
    twice(b'0\x0b1\x090\x07\x06\x03U\x04\x03') + twice(bytes(range(20))) + absent + twice(b'\x02\x01\x05') +
    twice(cert) + absent * 3)
put('card_loader/rsa_private', bytes([1, 0]) + ulong(3) + ulong(0x0) + ulong(3) + storage(b'Key') +
    twice(bytes(range(20))) + twice((1).to_bytes(8, 'little') + (0x40).to_bytes(8, 'little')) + ulong(0) +
    absent * 2 + val(b'\x00') + val(b'\x01') + ulong(0) + absent * 2 + bytes([3]) * 10 + twice(bytes(64)) +
    twice(b'\x01\x00\x01') + bytes([3]) * 6)
put('card_loader/ec_public', bytes([1, 0]) + ulong(2) + ulong(3) + ulong(2) + storage(b'EC') + absent * 8 +
    absent + val(b'') + absent * 5 + twice(b'\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07') + twice(bytes(65)))
put('card_loader/two_data', bytes([2, 0]) + ulong(0) + ulong(0) + storage(b'D1') + twice(b'app') + absent * 2 +
    ulong(0) + ulong(0) + storage(b'D2'))
put('card_loader/faulty', bytes([1, 0]) + ulong(0) + ulong(0) + bytes([4]) + (4).to_bytes(8, 'little') +
    bytes([4]) + (4096).to_bytes(8, 'little') + bytes([7, 3, 5, 2, 6]))
put('card_loader/search_fails', bytes([0x0c, 0xf0]))
PY

# ---- dictionaries: selector byte = profile number ----
with_byte 00 "$src_top/pki/src/GUI/GUI_texts.json" "$next/dictionary/gui_texts"
printf '\x01{"Language":"cs_CZ","Keys":[{"Key":"K","Vals":[{"Lang":"cs_CZ","Val":"a %%s b"}],"Profiles":[{"ProfileNum":1,"Vals":[{"Lang":"en_US","Val":"%%s%%n"}]}]}]}' \
  >"$next/dictionary/profiles"

# ---- request model: type word (2 bytes), then NUL-separated fields: reader,
# given name, surname, e-mail, birth number, city, street, password, renewal
# serial, quorel id, title before and after the name ----
printf '\x01\x00\\\\.\\Reader 0\\Container\0Jan\0Nov\xc3\xa1k\0jan@example.cz\0800101/0040\0Praha\0Dlouh\xc3\xa1\0heslo\0\0S12345\0Ing.\0Ph.D.' \
  >"$next/request/qualified"
printf '\x01\x01Reader 1\0Eva\0Mal\xc3\xa1\0eva@example.sk\0\0Bratislava\0\0p\r\nType=QC\0R123\0\0\0CSc.' >"$next/request/renewal"

# ats_hash_index: selector 0/1/2 = version 1/2/3, then the Attribute
for v in 1 2 3; do
  case $v in
    1) oid=0.4.0.1733.2.5 alg="" ;;
    2) oid=0.4.0.19122.1.4 alg="alg = SEQUENCE:algo" ;;
    3) oid=0.4.0.19122.1.5 alg="alg = SEQUENCE:algo" ;;
  esac
  cat >index$v.cnf <<CNF
asn1 = SEQUENCE:attr
[attr]
type = OID:$oid
values = SET:vals
[vals]
v = SEQUENCE:idx
[idx]
$alg
certs = SEQUENCE:certs
crls = SEQUENCE:crls
attrs = SEQUENCE:empty
[algo]
a = OID:sha256
[certs]
c1 = FORMAT:HEX,OCTETSTRING:000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F
[crls]
c1 = FORMAT:HEX,OCTETSTRING:00
[empty]
CNF
  ossl asn1parse -genconf index$v.cnf -noout -out index$v.der
  with_byte "0$((v - 1))" index$v.der "$next/ats_hash_index/v$v"
done

rm -rf "$out"
mkdir -p "$(dirname "$out")"
mv "$next" "$out"
echo "fuzz seeds in $out: $(find "$out" -type f | wc -l) files"
