// A plain name is one path element that stays where it is joined: not empty,
// no "/", not "." or "..", no NUL byte. Transaction ids and uploaded file names
// must be plain names before they are joined to a directory.
#pragma once

#include <string>

bool isPlainName(const std::string& name);
