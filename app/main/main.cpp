// The program's entry: the one application object.
#include "app/main/JexUlventApp.h"

wxIMPLEMENT_APP(CJexUlventApp);
