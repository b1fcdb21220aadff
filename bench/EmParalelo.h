#pragma once

// Threads of a bench that start their work together, and the median of its rounds.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace Qor::Bench {

// Seconds from the moment `threads` threads, all started and waiting, are released together to
// the moment the last one ends; each runs trabalho(k), k its index from 0. Thread starts stay out
// of the time.
template <typename Trabalho>
double emParalelo(int threads, const Trabalho& trabalho)
{
    std::atomic<int> prontos{0};
    std::atomic<bool> vai{false};
    std::vector<std::thread> ts;
    for (int k = 0; k < threads; ++k)
        ts.emplace_back([&, k] {
            ++prontos;
            while (!vai.load(std::memory_order_acquire)) {
            }
            trabalho(k);
        });
    while (prontos.load() < threads) {
    }
    const auto inicio = std::chrono::steady_clock::now();
    vai.store(true, std::memory_order_release);
    for (std::thread& t : ts)
        t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
}

inline double mediana(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace Qor::Bench
