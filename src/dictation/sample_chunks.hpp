#pragma once
// A hold's samples in fixed-size chunks. Appending never moves what is stored, so a long hold
// costs no reallocation and no copy of everything so far, and readers copy out of the lock: a
// chunk, once in the table, stays at its address, and the samples below the published size
// never change again. One writer at a time; any number of readers beside it.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace vexo {

// Chunks that finished stores gave back, for the next hold. A new page costs far more than the
// copy into it (the kernel zeroes and maps it on first touch), so a hold that reuses the last
// one's chunks touches no new memory. Bounded: a long hold's surplus goes back to the system.
template <class T>
class ChunkPool {
public:
    static constexpr std::size_t kLimitBytes = std::size_t(8) << 20;

    static ChunkPool& shared() {
        // Never destroyed: stores that outlive static destruction still give their chunks here.
        static auto* pool = new ChunkPool;
        return *pool;
    }

    // A chunk with its pages in place, or none.
    std::unique_ptr<T[]> take() {
        std::lock_guard guard(lock_);
        if (free_.empty()) return nullptr;
        auto chunk = std::move(free_.back());
        free_.pop_back();
        return chunk;
    }
    void give(std::vector<std::unique_ptr<T[]>>& chunks, std::size_t chunk_bytes) {
        std::lock_guard guard(lock_);
        const std::size_t limit = kLimitBytes / chunk_bytes;
        for (auto& chunk : chunks) {
            if (free_.size() >= limit) break;
            if (free_.capacity() == free_.size()) free_.reserve(limit);
            free_.push_back(std::move(chunk));
        }
        chunks.clear();  // the rest, if any, is freed
    }
    std::size_t size() const {
        std::lock_guard guard(lock_);
        return free_.size();
    }
    // Frees every pooled chunk (a benchmark's fresh start).
    void clear() {
        std::vector<std::unique_ptr<T[]>> dropped;
        std::lock_guard guard(lock_);
        dropped.swap(free_);
    }

private:
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<T[]>> free_;
};

template <class T>
class SampleChunks;

// The samples of a store as they were at one moment; valid while the store lives.
template <class T>
class ChunkView {
public:
    static constexpr std::size_t kChunkShift = 14;
    static constexpr std::size_t kChunk = std::size_t(1) << kChunkShift;  // samples per chunk

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Samples before the view's `from` are not in it.
    T operator[](std::size_t i) const { return chunks_[(i >> kChunkShift) - first_][i & (kChunk - 1)]; }

    // Copies [from, to) into `out`, which holds at least to - from samples; clamped to the size.
    void copy(std::size_t from, std::size_t to, T* out) const {
        to = std::min(to, size_);
        while (from < to) {
            const std::size_t offset = from & (kChunk - 1);
            const std::size_t n = std::min(kChunk - offset, to - from);
            const T* src = chunks_[(from >> kChunkShift) - first_] + offset;
            out = std::copy(src, src + n, out);
            from += n;
        }
    }
    // The samples [from, to) where they lie, when they lie in one chunk; else none.
    const T* contiguous(std::size_t from, std::size_t to) const {
        if (to > size_ || from >= to || (from >> kChunkShift) != ((to - 1) >> kChunkShift)) return nullptr;
        return chunks_[(from >> kChunkShift) - first_] + (from & (kChunk - 1));
    }
    std::vector<T> copy(std::size_t from, std::size_t to) const {
        to = std::min(to, size_);
        std::vector<T> out(to > from ? to - from : 0);
        copy(from, to, out.data());
        return out;
    }

private:
    friend class SampleChunks<T>;
    std::vector<const T*> chunks_;
    std::size_t first_ = 0;  // the chunk index of chunks_[0]
    std::size_t size_ = 0;
};

template <class T>
class SampleChunks {
public:
    static constexpr std::size_t kChunk = ChunkView<T>::kChunk;

    // `spares` chunks are kept ready for the writer (refilled by `stock`), and the chunk table
    // has room for `table` chunks before it must grow.
    SampleChunks() : SampleChunks(0) {}
    explicit SampleChunks(std::size_t spares, std::size_t table = 64, ChunkPool<T>& pool = ChunkPool<T>::shared())
        : pool_(&pool), spares_wanted_(spares) {
        chunks_.reserve(table);
        spares_.reserve(spares + 1);
        stock();
    }
    SampleChunks(SampleChunks&& other) noexcept { *this = std::move(other); }
    SampleChunks& operator=(SampleChunks&& other) noexcept {
        if (this != &other) {
            give_back();
            pool_ = other.pool_;
            chunks_ = std::move(other.chunks_);
            spares_ = std::move(other.spares_);
            spares_wanted_ = other.spares_wanted_;
            current_ = std::exchange(other.current_, nullptr);
            started_ = std::exchange(other.started_, 0);
            size_.store(other.size_.load());
            other.size_.store(0);
        }
        return *this;
    }
    ~SampleChunks() { give_back(); }

    std::size_t size() const { return size_.load(std::memory_order_acquire); }
    bool empty() const { return size() == 0; }

    // Writer: room after the last sample (at least one sample's worth, at most the rest of its
    // chunk), to be filled and then published with `commit`. Starting a chunk takes a spare one,
    // else a pooled one, and allocates only when neither is left; `wanted_stock` then says so.
    std::span<T> room() {
        const std::size_t n = size_.load(std::memory_order_relaxed);
        if ((n >> ChunkView<T>::kChunkShift) == started_) {
            std::lock_guard guard(lock_);
            std::unique_ptr<T[]> chunk;
            if (!spares_.empty()) {
                chunk = std::move(spares_.back());
                spares_.pop_back();
            } else if (!(chunk = pool_->take())) {
                chunk = std::make_unique_for_overwrite<T[]>(kChunk);
            }
            current_ = chunk.get();
            chunks_.push_back(std::move(chunk));
            ++started_;
        }
        const std::size_t offset = n & (kChunk - 1);
        return {current_ + offset, kChunk - offset};
    }
    void commit(std::size_t count) { size_.store(size_.load(std::memory_order_relaxed) + count, std::memory_order_release); }

    void append(std::span<const T> samples) {
        while (!samples.empty()) {
            auto space = room();
            const std::size_t n = std::min(space.size(), samples.size());
            std::copy_n(samples.begin(), n, space.begin());
            commit(n);
            samples = samples.subspan(n);
        }
    }

    // Whether the writer has used up spares since the last `stock`.
    bool wanted_stock() const {
        std::lock_guard guard(lock_);
        return spares_.size() < spares_wanted_ || chunks_.capacity() - chunks_.size() < 4;
    }
    // Off the writer's thread: finds the spare chunks and grows the table ahead of need, so the
    // writer itself never allocates while the stock lasts.
    void stock() {
        std::size_t missing;
        {
            std::lock_guard guard(lock_);
            missing = spares_wanted_ > spares_.size() ? spares_wanted_ - spares_.size() : 0;
        }
        std::vector<std::unique_ptr<T[]>> fresh;
        for (std::size_t i = 0; i < missing; ++i) {
            auto chunk = pool_->take();
            if (!chunk) {
                // One write per page puts the pages in place before the writer's first touch (a
                // page fault in the audio callback costs more than the copy itself); the writer
                // overwrites the rest, so nothing else is zeroed.
                chunk = std::make_unique_for_overwrite<T[]>(kChunk);
                for (std::size_t at = 0; at < kChunk; at += kPage) chunk[at] = T{};
                chunk[kChunk - 1] = T{};  // the last page, when the chunk does not start on one
            }
            fresh.push_back(std::move(chunk));
        }
        std::lock_guard guard(lock_);
        for (auto& chunk : fresh) spares_.push_back(std::move(chunk));
        if (chunks_.capacity() - chunks_.size() < 4) chunks_.reserve(chunks_.capacity() * 2);
    }

    // The samples so far, from `from` on; the lock is held only to take the chunks' addresses.
    ChunkView<T> view(std::size_t from = 0) const {
        ChunkView<T> v;
        view_into(v, from);
        return v;
    }
    // The same into `v`, reusing its memory: a reader that looks every tick allocates nothing.
    void view_into(ChunkView<T>& v, std::size_t from = 0) const {
        v.chunks_.clear();
        std::lock_guard guard(lock_);
        v.size_ = size();
        v.first_ = std::min(from, v.size_) >> ChunkView<T>::kChunkShift;
        const std::size_t end = (v.size_ + kChunk - 1) >> ChunkView<T>::kChunkShift;
        v.chunks_.reserve(end - v.first_);
        for (std::size_t i = v.first_; i < end; ++i) v.chunks_.push_back(chunks_[i].get());
    }
    std::vector<T> copy(std::size_t from, std::size_t to) const { return view(from).copy(from, to); }
    // Writer: the number of chunks it has started (a new one wants the stock looked at).
    std::size_t chunks_started() const { return started_; }

private:
    static constexpr std::size_t kPage = 4096 / sizeof(T);

    void give_back() {
        std::lock_guard guard(lock_);
        pool_->give(spares_, kChunk * sizeof(T));
        pool_->give(chunks_, kChunk * sizeof(T));
        current_ = nullptr;
        started_ = 0;
        size_.store(0);
    }

    ChunkPool<T>* pool_ = &ChunkPool<T>::shared();  // where finished chunks go, and spares come from
    mutable std::mutex lock_;  // the table and the spares; the writer takes it once per chunk
    std::vector<std::unique_ptr<T[]>> chunks_;
    std::vector<std::unique_ptr<T[]>> spares_;
    std::size_t spares_wanted_ = 0;
    std::atomic<std::size_t> size_{0};
    // The writer's own: the table may move under `stock`, so it does not read it unlocked.
    T* current_ = nullptr;
    std::size_t started_ = 0;
};

}  // namespace vexo
