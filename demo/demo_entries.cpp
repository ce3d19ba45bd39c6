// SPDX-License-Identifier: MIT
// The demo's entry table: binding the library's functions by name.
#include "demo_entries.h"

#include <dlfcn.h>

namespace zq::demo {

namespace {

const char* loader_text() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown loader error";
}

// Looks one entry up. Returns nothing on success, else the text for its failure line.
template <typename Fn>
const char* bind_one(void* library, entry<Fn>& e) {
    if (library == nullptr) return "library not loaded";
    dlerror();  // clear an older error, so a null result is told apart from a failure
    void* symbol = dlsym(library, e.name);
    if (symbol == nullptr) return loader_text();
    e.fn = reinterpret_cast<Fn*>(symbol);
    return nullptr;
}

}  // namespace

void bind_entries(const char* path, entry_table& table, std::FILE* out) {
    // Bound at once (RTLD_NOW), so a library with unresolved references fails here with
    // the loader's text rather than on a later call.
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) std::fprintf(out, "open dll error error code: %s\r\n", loader_text());
#define ZQ_DEMO_BIND(name, message) \
    if (const char* error = bind_one(library, table.name)) std::fprintf(out, message, error);
    ZQ_DEMO_ENTRIES(ZQ_DEMO_BIND)
#undef ZQ_DEMO_BIND
    // The library stays loaded until the process ends.
}

}  // namespace zq::demo
