// Helpers of the crypto tests: a scratch folder, running an outside tool, the same message through
// `openssl enc`, and the text of what a call throws.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "utils/CryptoAlgorithms.h"
#include "utils/Error.h"

namespace qv::test {

class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvcrypto.XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~ScratchDir() { std::filesystem::remove_all(m_path); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Standard output of a shell command; throws when it exits with a non-zero status.
inline std::string runCommand(const std::string& command)
{
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("popen failed: " + command);
    std::string output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    if (pclose(pipe) != 0)
        throw std::runtime_error("command failed: " + command);
    return output;
}

inline void writeFile(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string sourceDir()
{
    const char* dir = std::getenv("QV_SOURCE_DIR");
    return dir ? dir : ".";
}

inline std::string opensslCipher(const std::string& cipher)
{
    return cipher == qv::crypto::AES_256_CBC ? "-aes-256-cbc" : "-des-ede3";
}

// The same message through `openssl enc` with our derived key and IV.
inline std::string opensslEncrypt(const qv::crypto::EncProps& props, const std::string& plain, bool decrypt = false)
{
    ScratchDir dir;
    writeFile(dir / "in", plain);
    std::string command = "openssl enc " + opensslCipher(props.cipherName()) + (decrypt ? " -d" : "") +
                          " -K " + props.key().toHexString();
    if (props.isIvRequired())
        command += " -iv " + props.iv().toHexString();
    command += " -in " + (dir / "in").string() + " -out " + (dir / "out").string();
    runCommand(command);
    return readFile(dir / "out");
}

// The text of what the call throws, or "no exception".
template <typename F> std::string thrownText(F&& f)
{
    try {
        f();
    } catch (...) {
        return qv::currentExceptionWhat();
    }
    return "no exception";
}

} // namespace qv::test
