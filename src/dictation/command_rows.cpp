/*
 * Builds the dictation area's three page-command rows for the router. Each row wraps a body that
 * reaches the pipeline at call time and answers with `reach`'s error when it cannot; the bodies
 * pass the work to the pipeline's `finish` and `records` parts.
 */
#include "dictation/command_rows.hpp"

#include "dictation/dictation.hpp"
#include "dictation/paste_last.hpp"
#include "account/dictation_history.hpp"

namespace vexo {

Json dictation_paste_last(Dictation& pipeline) {
    pipeline.finish->paste_last(PasteFrom::Keys);
    return nullptr;
}

Json dictation_cancel_writing(Dictation& pipeline) { return pipeline.finish->cancel_writing(); }

// The history is cleared before the kept target is forgotten; both steps always run.
Json dictation_clear_history(Dictation& pipeline) {
    pipeline.records.history->clear_history();
    pipeline.finish->clear_kept_target();
    return nullptr;
}

std::vector<CommandRow> dictation_command_rows(PipelinePort pipeline) {
    // The pipeline is looked up at each call: a call before the program made it is not available.
    auto with_pipeline = [pipeline](Json (*body)(Dictation&)) -> SyncBody {
        // The call's own arguments are not read; the port is copied into each row.
        return [pipeline, body](const RoutedCall&) -> Result<Json> {
            auto d = reach(pipeline);
            if (!d) return fail(d.error());
            return body(**d);
        };
    };
    return {
        {"dictation_paste_last", with_pipeline(&dictation_paste_last)},
        {"dictation_cancel_writing", with_pipeline(&dictation_cancel_writing)},
        {"dictation_clear_history", with_pipeline(&dictation_clear_history)},
    };
}

}  // namespace vexo
