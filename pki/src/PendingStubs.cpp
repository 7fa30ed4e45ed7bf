// Stand-ins for functions whose libraries are built later. Each one is
// deleted here when its real body arrives (a duplicate definition at link
// time is the reminder):
// - DeleteCert::Delete: the old-object clean-up; until then a full card is
//   reported as it is, nothing is deleted.
#include "pki/src/GUI/DeleteCert.h"
#include "pki/src/framework/Logger.h"

namespace JexDeleteOldCertLibNS {

int DeleteCert::Delete(int, const std::wstring&, const std::wstring&, int, int, void*, bool)
{
    DuzERA2Lib::Log::Info() << "DeleteCert::Delete: old-object clean-up is not present; nothing deleted.";
    return 0;
}

}  // namespace JexDeleteOldCertLibNS
