// Usage output of a FlagSet: the help text and the manual page.
//
// The help text is the line "usage: <program> [<flags>]", an empty line, the set's
// description (an empty line when it has none), an empty line, "Flags:", one row per
// option that is not hidden, in declaration order, and an empty line. A row has two
// columns. The left one is indented by two spaces and holds "-x, --name" for an option
// with a short letter, or "    --name" (just "--name" when no listed option has a short
// letter); boolean options show "--[no-]name", the others add "=" and a placeholder: the
// default, in double quotes for text options, or the name in capitals when there is no
// default. Left texts narrower than 30 columns are padded to the widest of them, w, and
// followed by two spaces; help texts start at column 2 + w + 2 and are wrapped to the
// output width minus that column, continuation lines indented to it. A wider left text
// is followed by two spaces and a line break, its help text starting on the next line
// at that column.
//
// The manual page is roff for man(7): the program name as title in section 1, and the
// sections NAME ("<program> \- " and the set's summary, else the first line of its
// description), SYNOPSIS, DESCRIPTION (the summary, then the description) and OPTIONS (one
// entry per listed option with its left text and help text). Pure functions; safe from
// any thread.
#pragma once

#include <string>

#include "flags/flag_set.h"

namespace conntally::flags {

std::string HelpText(const FlagSet& set, int width);

std::string ManPage(const FlagSet& set);

}  // namespace conntally::flags
