// Field groups that several data pages share (organisation units, job
// titles, alternative names, key usage, extended key usage, organisation
// identifier), bound in both directions under the same conditions: set
// fills the page from the request, get reads it back.
#pragma once

#include <string>

#include "app/html/PageDocument.h"

class TCertRequest;

// Each returns 0 when the document or the request is missing, else 1.
int BindOrganizationUnits(IPageDocument* doc, bool set, TCertRequest* r);
int BindJobTitles(IPageDocument* doc, bool set, TCertRequest* r);
int BindSubjectAltNames(IPageDocument* doc, bool set, TCertRequest* r);
int BindKeyUsage(IPageDocument* doc, bool set, TCertRequest* r);
int BindExtendedKeyUsage(IPageDocument* doc, bool set, TCertRequest* r);
int BindOrganizationId(IPageDocument* doc, bool set, TCertRequest* r);

// The datafield rules of one field: mandatory, disabled, and its block
// id + "_B" hidden.
void ApplyDataFieldRule(IPageDocument* doc, const TCertRequest& r, const std::wstring& id);

// Expert layout: expert mode on a type that is not an identity type.
bool IsExpertLayout(const TCertRequest& r);

// The element conventions the bindings share.
namespace bind {
// Value binding: set writes the field, get reads it (empty when the
// element is missing).
void Value(bool set, IPageDocument* doc, const wchar_t* id, std::wstring& field);
// Checked binding: get leaves the field when the element is missing.
void Checked(bool set, IPageDocument* doc, const wchar_t* id, int& field);
void Checked(bool set, IPageDocument* doc, const wchar_t* id, unsigned& field);
void Show(IPageDocument* doc, const std::wstring& id);
void Hide(IPageDocument* doc, const std::wstring& id);
void Mandatory(IPageDocument* doc, const std::wstring& id);
void Optional(IPageDocument* doc, const std::wstring& id);
void Disable(IPageDocument* doc, const std::wstring& id);
void Enable(IPageDocument* doc, const std::wstring& id);
void InnerText(IPageDocument* doc, const std::wstring& id, const std::wstring& html);
// The page function SetFocus with the id.
void Focus(IPageDocument* doc, const std::wstring& id);
// The mandatory and disabled rules of a field (no hiding).
void FieldRules(IPageDocument* doc, const TCertRequest& r, const std::wstring& id);
}  // namespace bind
