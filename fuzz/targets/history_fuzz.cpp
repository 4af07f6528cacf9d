// The history's plain JSON: accepted entries written as the program writes them read back the
// same; pruning and paging any list read stays within the cap and the page limit.
#include "account/dictation_history.hpp"
#include "fuzz_check.hpp"

using namespace vexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto history = read_history_json(fuzz::as_text(data, size));
    if (!history) return 0;
    auto written = history_json(history->entries);
    auto again = read_history_json(written);
    fuzz::check(again.has_value(), "written history reads again");
    fuzz::check(again->entries.size() == history->entries.size(), "written history keeps every entry");
    for (std::size_t i = 0; i < again->entries.size(); ++i)
        fuzz::check(again->entries[i].at == history->entries[i].at && again->entries[i].text == history->entries[i].text,
                    "written history keeps each entry");
    auto page = select_page(history->entries, std::nullopt, 5, std::string_view("a"));
    fuzz::check(page.items.size() <= 5, "a page keeps its limit");
    prune_history(history->entries, 1'800'000'000'000, 1);
    fuzz::check(history->entries.size() <= history_cap, "pruning keeps the cap");
    return 0;
}
