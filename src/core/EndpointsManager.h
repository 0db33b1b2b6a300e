// Endpoints of the cloud service: which deployment (backend) to talk to, which API key names the
// edition, and the REST and web base URLs that follow from them. Nothing is cached: every call
// reads the settings again. Any thread may call; nothing here blocks.
#pragma once

#include <string>
#include <unordered_map>

namespace qv {

struct EndpointsInfo {
    std::string backend;
    std::string restUrl;
    bool verifyServer = true;
    std::string webUrl;
    std::string apiKey;
    std::string userName;
};

struct CaseInsensitiveKeyHash {
    std::size_t operator()(const std::string& text) const;
};

struct CaseInsensitiveKeyEqual {
    bool operator()(const std::string& left, const std::string& right) const;
};

using ApiKeyMap =
    std::unordered_map<std::string, std::string, CaseInsensitiveKeyHash, CaseInsensitiveKeyEqual>;

// The endpoints for a user name as stored in the settings (with its backend and alias prefixes).
EndpointsInfo getEndpointsInfo(const std::string& storedUserName);

// Edition aliases and their API keys; public product identifiers, not secrets.
const ApiKeyMap& getApiKeys();

// The key of an alias; an unknown alias gives the default edition's key.
std::string apiKeyForAlias(const std::string& alias);

} // namespace qv
