// The choice of the kernel table: the best instruction set this CPU runs, unless QUORVALE_ISA
// names another one that it runs.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "imaging/kernels/kernel_table.hpp"
#include "quorvale_isa_list.hpp"

namespace imaging::kernels {

// Declares each set's `table` in that set's own namespace. `extern` is required: a const object at
// namespace scope would otherwise have internal linkage.
#define QUORVALE_DECLARE_TABLE(name, runs) \
    namespace name {                      \
    extern const KernelTable table;       \
    }
QUORVALE_FOR_EACH_ISA(QUORVALE_DECLARE_TABLE)
#undef QUORVALE_DECLARE_TABLE

namespace {

struct Candidate {
    const KernelTable* table;
    bool runs;
};

std::vector<Candidate> candidates() {
    // Fills the compiler's CPU feature data before the `runs` expressions below are evaluated.
    __builtin_cpu_init();
    std::vector<Candidate> all;
#define QUORVALE_ADD_TABLE(name, runs) all.push_back({&name::table, static_cast<bool>(runs)});
    QUORVALE_FOR_EACH_ISA(QUORVALE_ADD_TABLE)
#undef QUORVALE_ADD_TABLE
    return all;
}

const KernelTable* choose() {
    const std::vector<const KernelTable*> tables = runnable();
    const char* wanted = std::getenv("QUORVALE_ISA");
    // An unset and an empty variable both mean the default. front() relies on at least one table
    // being runnable.
    if (wanted == nullptr || *wanted == '\0') return tables.front();
    for (const KernelTable* table : tables)
        if (std::strcmp(table->name, wanted) == 0) return table;
    std::fprintf(stderr, "quorvale: QUORVALE_ISA=%s is not an instruction set this CPU and build run; using %s\n",
                 wanted, tables.front()->name);
    return tables.front();
}

}  // namespace

// Keeps the order of the instruction set list, which is what makes front() the default in
// choose().
std::vector<const KernelTable*> runnable() {
    std::vector<const KernelTable*> tables;
    for (const Candidate& candidate : candidates())
        if (candidate.runs) tables.push_back(candidate.table);
    return tables;
}

std::vector<std::string> built() {
    std::vector<std::string> names;
    for (const Candidate& candidate : candidates()) names.emplace_back(candidate.table->name);
    return names;
}

// The static is initialised once, even with concurrent first calls, so later changes to the
// environment variable have no effect and the fallback message appears at most once.
const KernelTable& active() {
    static const KernelTable* const table = choose();
    return *table;
}

}  // namespace imaging::kernels
