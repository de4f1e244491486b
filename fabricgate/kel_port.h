// Records the host passes to and receives from the plug-in's exports, laid
// out as the host expects them.
#pragma once

// One item of KelPort_InitEx's list and of a control request: a name (or
// command) and its value. The host owns the strings.
struct KEL_PORT_PARAMETER {
    const char* name;
    const char* value;
};
static_assert(sizeof(KEL_PORT_PARAMETER) == 16);

// One key and value pair of a control request's output; both strings lie in
// the same output buffer. The list ends at the first pair whose key is null.
struct KEL_PORT_RESULT_PAIR {
    const char* key;
    const char* value;
};
static_assert(sizeof(KEL_PORT_RESULT_PAIR) == 16);
