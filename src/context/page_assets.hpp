#pragma once
// The page assets compiled into the executable: every file of web/ as one Brotli stream, looked up
// by key ("/settings.html") and decompressed on each request, with the hash sources of the scripts.
// The table itself is generated at build time by tools/embed_assets.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

struct AssetEntry {
    std::string_view key;                     // "/" + path under web/
    std::span<const std::uint8_t> compressed;  // one complete Brotli stream
    std::size_t size = 0;                     // the file's size, to decode into one buffer
};

// The inline-script hashes of one HTML page.
struct PageScriptHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;
};

struct AssetTable {
    std::span<const AssetEntry> entries;
    std::span<const std::string_view> script_hashes;
    std::span<const PageScriptHashes> inline_hashes;
};

// The table generated from web/.
const AssetTable& embedded_asset_table();

// The key a page path names: a leading "/" added and any query or fragment cut off
// ("settings.html#general" -> "/settings.html").
std::string asset_key(std::string_view path);

class PageAssets {
public:
    PageAssets() : PageAssets(embedded_asset_table()) {}
    explicit PageAssets(const AssetTable& table) : table_(&table) {}

    // The file's bytes for a key or page path; none for an unknown key or a stream that does not
    // decode to the file's recorded size. Nothing is cached: every call decompresses anew.
    std::optional<std::string> get(std::string_view path) const;
    bool contains(std::string_view path) const;

    // Every key, in the table's order.
    std::vector<std::string_view> keys() const;
    // The hash sources of every script asset.
    std::span<const std::string_view> script_hashes() const { return table_->script_hashes; }
    // The inline-script hashes of an HTML page; none for a key that is not a page.
    std::optional<std::span<const std::string_view>> inline_script_hashes(std::string_view page) const;
    // The content-security policy sent with a page: the fixed policy with the script hashes.
    std::string policy_for(std::string_view page) const;

private:
    const AssetEntry* find(std::string_view path) const;

    const AssetTable* table_;
};

}  // namespace vexo
