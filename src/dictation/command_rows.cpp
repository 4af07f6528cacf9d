#include "dictation/command_rows.hpp"

#include "dictation/paste_last.hpp"

namespace vexo {
namespace {

Result<Json> dictation_paste_last_body(const RoutedCall&) { return dictation_paste_last(); }
Result<Json> dictation_cancel_writing_body(const RoutedCall&) { return dictation_cancel_writing(); }
Result<Json> dictation_clear_history_body(const RoutedCall&) { return dictation_clear_history(); }

}  // namespace

std::vector<CommandRow> dictation_command_rows() {
    return {
        {"dictation_paste_last", &dictation_paste_last_body},
        {"dictation_cancel_writing", &dictation_cancel_writing_body},
        {"dictation_clear_history", &dictation_clear_history_body},
    };
}

}  // namespace vexo
