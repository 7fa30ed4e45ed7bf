// The process's one configuration object, created with its built-in values
// on first use and deleted at exit. Used from the main thread only.
#pragma once

class TConfig;

TConfig* GetConfiguration();
void DeleteConfiguration();
