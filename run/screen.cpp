// The console routines: ansi_colour, usage_lines, USAGE, WRITE_ATTR,
// SET_CURSOR and CLEAR_SCREEN.

#include "run/screen.h"

#include "platform/console.h"

// Entry i has intensity i / 8 and colour 30 + i % 8, so 11 gives 1;33. This is the ANSI order,
// where 1 is red; in a PC screen attribute 1 is blue, so an index from here is no attribute for
// WRITE_ATTR.
const char* const ansi_colour[16] = {
    "\033[0;30m", "\033[0;31m", "\033[0;32m", "\033[0;33m", "\033[0;34m", "\033[0;35m",
    "\033[0;36m", "\033[0;37m", "\033[1;30m", "\033[1;31m", "\033[1;32m", "\033[1;33m",
    "\033[1;34m", "\033[1;35m", "\033[1;36m", "\033[1;37m",
};

// A blank line is written as one space, because an empty entry would end the text there. Sequences
// such as \033[9C move the cursor right to line up the columns. A colour holds across lines until
// it is changed; the last example resets it.
const char* const usage_lines[] = {
    "\a\a\033[0;1;33mUSAGE",
    " ",
    "  \033[32mfilename x [\033[31moptions\033[32m] \033[36m- \033[35mTo Pack Users or FileBase",
    " ",
    "    \033[32mfilename  \033[33m= Full Path Name Of File To Be Packed.",
    "    \033[32mx\033[9C\033[33m= \033[32mU \033[33mfor Users or \033[32mF \033[33mfor FileBase.",
    " ",
    "    \033[37mU \033[31moptions \033[33m= \033[32mY \033[33mor \033[32mN \033[33m- To Keep Locked Out Users.",
    "\033[16C\033[32mxxx    \033[33m- Purge Users Not Called Since \033[31mxxx \033[33mNumber Of Days.",
    "\033[16C\033[32mxxx    \033[33m- Keep Any User With Level Higher Or Equal To \033[31mxxx\033[33m.",
    " ",
    "  \033[32mM Area [\033[31moptions\033[32m] \033[36m- \033[35mTo Pack Messages",
    " ",
    "    \033[32mM\033[9C\033[33m= To Pack A Message File.",
    "    \033[32mArea\033[6C\033[33m= Area \033[31m# \033[33mTo Pack. \033[31m0 \033[33m= Main Board, \033[31m1-xxx \033[33m= Forum.",
    "    \033[31moptions   \033[33m= \033[32mxxx    \033[33m- Purge Older Than \033[31mxxx \033[33mNumber Of Days.",
    "\033[16C\033[32mY \033[37mor \033[32mN \033[33m- To Delete Private/Received Messages.",
    " ",
    "   Examples  \033[32m(See Documentation For More Details)",
    " ",
    "\033[5C\033[33mZUVEDEZ M 0\033[23C- Pack Main Board Messages",
    "\033[5CZUVEDEZ \\KIV\\MAIN\\USERS.DAT U",
    "\033[5CZUVEDEZ M 1 90 Y\033[18C- Pack Forum 1 Messages",
    "\033[5CZUVEDEZ \\KIV\\MAIN\\USERS.DAT U Y 120 90\033[0m",
    "",
};

void WRITE_ATTR(const char* text, uint8_t attribute) {
  for (const char* p = text; *p != '\0'; ++p) platform::bios_write_char(*p, attribute);
}

// Only the low byte counts: 0x0700 hides the cursor, 0x0001 shows it.
void SET_CURSOR(uint16_t shown) {
  // The host has one cursor shape; the video mode decides nothing here.
  platform::bios_cursor_visible((shown & 0xFF) != 0);
}

void CLEAR_SCREEN() { platform::bios_clear_screen(); }

// Each line is passed as an argument and not as the format, so a percent sign in it would print as
// it stands.
void USAGE() {
  for (int i = 0; usage_lines[i][0] != '\0'; ++i) platform::console_printf("%s\n", usage_lines[i]);
}
