/* The header's result helpers from C (built as C99 with -pedantic -Werror). */
#include "velkor.h"

const char *c_result_name(uint32_t code);
const char *c_result_text(uint32_t code);
const char *c_version_string(void);

const char *c_result_name(uint32_t code) { return vkr_result_name(code); }
const char *c_result_text(uint32_t code) { return vkr_result_text(code); }
const char *c_version_string(void) { return VELKOR_VERSION_STRING; }
