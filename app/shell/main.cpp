// The program's entry: the one application object.
#include "app/shell/JexUlventApp.h"

wxIMPLEMENT_APP(CJexUlventApp);
