/*
 * Looks up and decompresses the embedded page assets and builds each page's policy from the
 * table's hashes. Every path is first normalised by asset_key and then matched by a linear scan of
 * the table. get decodes one Brotli stream into a buffer of the recorded size on every call, and
 * keys, inline hashes and policy_for read the same table.
 */
#include "context/page_assets.hpp"

#include <brotli/decode.h>

#include "base/log.hpp"
#include "context/csp.hpp"

namespace vexo {

// Cut at the first '?' or '#', whichever comes first: "settings.html?x#y" and "/a#b?c" give
// "/settings.html" and "/a". An empty path gives "/".
std::string asset_key(std::string_view path) {
    const std::size_t cut = path.find_first_of("?#");
    if (cut != std::string_view::npos) path = path.substr(0, cut);
    std::string key;
    if (!path.starts_with('/')) key = "/";
    key += path;
    return key;
}

// A linear scan where the first entry with the key wins if a key appears twice.
const AssetEntry* PageAssets::find(std::string_view path) const {
    const std::string key = asset_key(path);
    for (const AssetEntry& entry : table_->entries) {
        if (entry.key == key) return &entry;
    }
    return nullptr;
}

bool PageAssets::contains(std::string_view path) const { return find(path) != nullptr; }

std::optional<std::string> PageAssets::get(std::string_view path) const {
    const AssetEntry* entry = find(path);
    if (entry == nullptr) return std::nullopt;
    std::string out(entry->size, '\0');
    std::size_t decoded = out.size();
    // Decoded into exactly the recorded size: a longer stream fails, a shorter one fails the check.
    const BrotliDecoderResult result = BrotliDecoderDecompress(
        entry->compressed.size(), entry->compressed.data(), &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
    // A failed decode is logged and reported as nothing, so the shell treats the file as missing.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->size) {
        log_line("shell", "the page asset " + std::string(entry->key) + " does not decode");
        return std::nullopt;
    }
    return out;
}

std::vector<std::string_view> PageAssets::keys() const {
    std::vector<std::string_view> keys;
    keys.reserve(table_->entries.size());
    for (const AssetEntry& entry : table_->entries) keys.push_back(entry.key);
    return keys;
}

std::optional<std::span<const std::string_view>> PageAssets::inline_script_hashes(std::string_view page) const {
    const std::string key = asset_key(page);
    for (const PageScriptHashes& hashes : table_->inline_hashes) {
        if (hashes.page == key) return hashes.hashes;
    }
    return std::nullopt;
}

// A key that is not a page gets an empty inline list, so its policy lists only the external script
// hashes.
std::string PageAssets::policy_for(std::string_view page) const {
    return page_policy(script_hashes(), inline_script_hashes(page).value_or(std::span<const std::string_view>{}));
}

}  // namespace vexo
