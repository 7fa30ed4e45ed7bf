// Run-time NIDs of the ETSI/PSD2 objects. They are created at run time on
// OpenSSL 3.0, so their numbers are looked up, never fixed.
#pragma once

enum JexEtsiObject {
    JEX_ETSI_QCS_PKIX_QCSYNTAX_V2 = 0,  // 1.3.6.1.5.5.7.11.2
    JEX_ETSI,
    JEX_ETSI_QCS,
    JEX_ETSI_QCS_QCCOMPLIANCE,
    JEX_ETSI_QCS_QCLIMITVALUE,
    JEX_ETSI_QCS_QCRETENTIONPERIOD,
    JEX_ETSI_QCS_QCSSCD,
    JEX_ETSI_QCS_QCPDS,
    JEX_ETSI_QCS_QCTYPE,
    JEX_ETSI_QCT_ESIGN,
    JEX_ETSI_QCT_ESEAL,
    JEX_ETSI_QCT_WEB,
    JEX_ETSI_TSTS,
    JEX_ETSI_TSTS_EUQCOMPLIANCE,
    JEX_ETSI_PSD2_ROLES,
    JEX_ETSI_PSD2_QCSTATEMENT,
    JEX_ETSI_PSD2_ROLE_PSP_AS,
    JEX_ETSI_PSD2_ROLE_PSP_PI,
    JEX_ETSI_PSD2_ROLE_PSP_AI,
    JEX_ETSI_PSD2_ROLE_PSP_IC,
    JEX_ETSI_COUNT
};

// NID of an ETSI/PSD2 object, 0 while OpenSSL does not know it.
int JEXint_EtsiNid(int which);

// Name (short = long) of an ETSI/PSD2 object.
const char* JEXint_EtsiName(int which);

// Objects-registered flag, cleared by the crypto clean-up.
int JEXint_ObjectsRegistered(void);
void JEXint_ClearObjectsRegistered(void);
