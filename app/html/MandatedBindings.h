// The mandate-type choice of the mandated certificate's data page: a free
// text box, or a select generated from the configuration's mandates.
#pragma once

#include <string>
#include <vector>

#include "app/html/PageDocument.h"
#include "app/shell/TConfig.h"

class TCertRequest;

// The select's lines; `current` chooses the entry (the first one when it
// is empty).
std::wstring MandateTypeSelectHtml(const std::vector<MandateEntry>& mandates, const std::wstring& current);

// Fills (set) or reads the mandate type; returns 1.
int BindMandateType(bool set, IPageDocument* doc, TCertRequest& r);
