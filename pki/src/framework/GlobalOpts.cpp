/*
 * Holds the single GlobalOpts, with dialog texts defaulting to en_US among three locales.
 */
#include "pki/src/framework/GlobalOpts.h"

namespace DuzERA2Lib {

GlobalOpts::GlobalOpts() : texts("en_US", {"cs_CZ", "sk_SK", "en_US"})
{
}

GlobalOpts::~GlobalOpts() = default;

GlobalOpts& GlobalOpts::Instance()
{
    static GlobalOpts instance;
    return instance;
}

}  // namespace DuzERA2Lib
