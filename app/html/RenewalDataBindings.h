// The tables of the renewal data page: the certificate being renewed shown
// as its subject attributes, alternative names and extended key usages.
#pragma once

#include <sstream>
#include <vector>

#include "app/request/TCertRequest.h"

// One "TForm" table, a row per attribute with its label and value. With
// `sanLabels` an alternative-name item gets its own label where it has one.
// Values come from the certificate and are written as text.
void WriteAttributeTableHtml(std::wostringstream& out, const std::vector<TRDNAttr>& attrs, bool sanLabels);

// A line break and one "TForm" table, a row per usage with its label and OID.
void WriteEkuTableHtml(std::wostringstream& out, const std::vector<TRDNAttr>& ekus);
