// jex_openssl: the OpenSSL extension library. Include this header for the
// whole interface; each area has a header of its own beside it.
#pragma once

#include "openssl_ext/src/jex_attr.h"
#include "openssl_ext/src/jex_errentry.h"
#include "openssl_ext/src/jex_init.h"
#include "openssl_ext/src/jex_name.h"
#include "openssl_ext/src/jex_obj.h"
#include "openssl_ext/src/jex_qcstatements.h"
#include "openssl_ext/src/jex_san.h"
#include "openssl_ext/src/jex_x509ext.h"
#include "openssl_ext/src/jex_param.h"
#include "openssl_ext/src/jex_req.h"
#include "openssl_ext/src/jex_cert.h"
#include "openssl_ext/src/jex_pkcs7.h"
#include "openssl_ext/src/jex_cms.h"
#include "openssl_ext/src/jex_ts.h"
#include "openssl_ext/src/jex_spi.h"
