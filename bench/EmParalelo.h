#pragma once

// Threads of a bench that start their work together, and the median of its rounds.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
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

// Seconds that `threads` threads take to make `n` calls each of chamada(k), k the thread's index;
// throws when a call failed (answered false).
template <typename Chamada>
double mede(int threads, long n, const Chamada& chamada)
{
    std::atomic<long> falhas{0};
    const double segundos = emParalelo(threads, [&](int k) {
        for (long i = 0; i < n; ++i)
            if (!chamada(k))
                ++falhas;
    });
    if (falhas != 0)
        throw std::runtime_error(std::to_string(falhas.load()) + " calls failed");
    return segundos;
}

// As many calls as one thread makes in about `ms` milliseconds.
template <typename Chamada>
long chamadasEm(double ms, const Chamada& chamada)
{
    long n = 10;
    double s = mede(1, n, chamada);
    while (s < 0.02) {
        n *= 4;
        s = mede(1, n, chamada);
    }
    return std::max(1L, static_cast<long>(static_cast<double>(n) * ms / 1000.0 / s));
}

inline double mediana(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace Qor::Bench
