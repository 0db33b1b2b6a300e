// The crypto layer and OpenSSL under it from many threads at once: 10000 encrypt-decrypt cycles of
// both ciphers, run up to 100 at a time. A failing cycle throws on its worker thread; the throw is
// caught there, counted and checked after the join.
#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/detail/openssl_init.hpp>
#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "core/SettingsManager.h"
#include "test/common/ThreadFailures.h"
#include "utils/CryptoAlgorithms.h"

namespace qv::selftest::cipher_threads {

inline constexpr std::size_t TASKS = 10000;
inline constexpr std::size_t THREADS = 100;

// One task: both ciphers there and back, each with byte strings and properties of its own.
inline void mtFunc()
{
    using qv::crypto::EncProps;
    using qv::crypto::Vstring;
    const Vstring key("385710294658301729465830");
    const Vstring iv("61840297");
    const Vstring plain("Hello World What the deuce");
    for (const char* cipherName : {qv::crypto::AES_256_CBC, qv::crypto::DES_EDE3_ECB}) {
        const Vstring enc = qv::crypto::encrypt(plain, EncProps(true, cipherName, key, iv));
        const Vstring dec = qv::crypto::encrypt(enc, EncProps(false, cipherName, key, iv));
        if (dec != plain) {
            const std::string text =
                fmt::format("Error: decodedBytes {} != plainBytes {}", dec.toHexString(), plain.toHexString());
            qv::println("{}", text);
            throw std::runtime_error(text);
        }
    }
}

} // namespace qv::selftest::cipher_threads

BOOST_AUTO_TEST_CASE(MultiThreadOpenSSLTest)
{
    using namespace qv::selftest::cipher_threads;
    boost::asio::ssl::detail::openssl_init<> init;
    boost::asio::io_context io;
    qv::selftest::ThreadFailures failures;
    std::atomic<std::size_t> done{0};
    for (std::size_t i = 0; i < TASKS; ++i)
        boost::asio::post(io, [&failures, &done] {
            failures.run([&done] {
                mtFunc();
                ++done;
            });
        });
    std::vector<std::thread> threads;
    auto x = [&threads] {
        for (auto& thread : threads)
            if (thread.joinable())
                thread.join();
    };
    for (std::size_t i = 0; i < THREADS; ++i)
        threads.emplace_back([&io, &failures] { failures.run([&io] { io.run(); }); });
    BOOST_CHECK_NO_THROW(x());
    QV_CHECK_NO_THREAD_FAILURES(failures);
    BOOST_CHECK_EQUAL(done.load(), TASKS);
}
