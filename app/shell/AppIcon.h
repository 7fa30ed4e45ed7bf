// The program's icon, drawn in code: a certificate sheet with a seal.
#pragma once

class wxImage;
class wxIconBundle;

wxImage AppIconImage(int size);
wxIconBundle AppIcons();
