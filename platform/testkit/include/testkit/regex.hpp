#pragma once
// <regex> for tests. GCC 12's regex header warns falsely (-Wmaybe-uninitialized) when built
// with the sanitizers; the warning is silenced here, at the one include, and nowhere else.

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
