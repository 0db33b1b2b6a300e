#include <cstdio>
#include <string>
#include <vector>

#include <boost/test/unit_test.hpp>
#include <fmt/format.h>

#include "core/ClientInfo.h"
#include "core/EndpointsManager.h"
#include "core/QvRestClientCommon.h"
#include "integration_rest/RestTestSupport.h"

using namespace qv;
using namespace qv::test;

namespace {

const std::string QUOVANE_KEY = "6E2B8C41-9D07-4A3F-B5C8-1F4D0A7E9236";
const std::string TAVRELLE_KEY = "B83D0F56-2A9C-4E71-8D3B-C6A0952F4E18";
const std::string RUVO_KEY = "0C7A5E92-F14B-4D68-A2E7-5B90C3D1F874";

struct EndpointRow {
    std::string backendSetting;
    std::string aliasSetting;
    std::string storedName;
    std::string backend;
    std::string apiKey;
    std::string userName;
};

std::string runPython(const std::string& script)
{
    std::string output;
    FILE* pipe = ::popen(fmt::format("python3 -c '{}'", script).c_str(), "r");
    BOOST_REQUIRE(pipe);
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    ::pclose(pipe);
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

} // namespace

BOOST_AUTO_TEST_SUITE(Endpoints)

BOOST_AUTO_TEST_CASE(PrefixesChooseBackendAndKey)
{
    const std::vector<EndpointRow> rows{
        {"LIVE", "", "name", "LIVE", QUOVANE_KEY, "name"},
        {"LIVE", "", "qa/tavrelle/name", "QA", TAVRELLE_KEY, "name"},
        {"LIVE", "", "DEV//RUVO/name", "DEV", RUVO_KEY, "name"},
        {"LIVE", "", "other/name", "LIVE", QUOVANE_KEY, "name"},
        {"LIVE", "", "Dev/Name", "DEV", QUOVANE_KEY, "Name"},
        {"QA", "", "LIVE/name", "QA", QUOVANE_KEY, "name"},
        {"stg", "", "name", "STG", QUOVANE_KEY, "name"},
        {"nonsense", "", "name", "LIVE", QUOVANE_KEY, "name"},
        {"LIVE", "RUVO", "Quovane/name", "LIVE", RUVO_KEY, "name"},
        {"LIVE", "no such alias", "name", "LIVE", QUOVANE_KEY, "name"},
        {"LIVE", "", "", "LIVE", QUOVANE_KEY, ""},
    };
    for (const auto& row : rows) {
        BOOST_TEST_CONTEXT(row.backendSetting << " " << row.aliasSetting << " " << row.storedName)
        {
            setSetting("ServiceBackend", row.backendSetting);
            setSetting("ApiKeyAlias", row.aliasSetting);
            const auto info = getEndpointsInfo(row.storedName);
            BOOST_TEST(info.backend == row.backend);
            BOOST_TEST(info.apiKey == row.apiKey);
            BOOST_TEST(info.userName == row.userName);
            BOOST_TEST(info.verifyServer);
            // Tests reach the emulator through the override whatever the backend.
            BOOST_TEST(info.restUrl == emulator().baseUrl());
        }
    }
    setSetting("ServiceBackend", "LIVE");
    setSetting("ApiKeyAlias", "");
}

BOOST_AUTO_TEST_CASE(PartnerKeySelectsThePartnerWebHost)
{
    const auto partner = getEndpointsInfo("tavrelle/name");
    const auto own = getEndpointsInfo("name");
    BOOST_TEST(partner.apiKey == TAVRELLE_KEY);
    BOOST_TEST(partner.webUrl != own.webUrl);
    BOOST_TEST(partner.webUrl.rfind("https://", 0) == 0);
}

BOOST_AUTO_TEST_CASE(AliasLookupIgnoresCaseAndFallsBackToDefault)
{
    BOOST_TEST(getApiKeys().size() == 4u);
    BOOST_TEST(apiKeyForAlias("ruvo") == RUVO_KEY);
    BOOST_TEST(apiKeyForAlias("") == QUOVANE_KEY);
    BOOST_TEST(apiKeyForAlias("unknown") == QUOVANE_KEY);
}

BOOST_AUTO_TEST_CASE(ApiKeySettingOverridesTheEdition)
{
    setSetting("ServiceApiKey", RUVO_KEY);
    const auto key = svc<ClientInfo>()->getProductCode();
    setSetting("ServiceApiKey", "");
    BOOST_TEST(key == RUVO_KEY);
    BOOST_TEST(svc<ClientInfo>()->getProductCode() == QUOVANE_KEY);
}

BOOST_AUTO_TEST_CASE(SignatureMatchesAnIndependentHmac)
{
    const std::string hash = "1234567890";
    const auto token =
        rest::getAuthorizationToken("PUT", "/files/a%20b?x=1", "user@example.com", hash, UUID(QUOVANE_KEY));
    const std::string expected = runPython(fmt::format(
        "import hmac,hashlib,base64;print(base64.b64encode(hmac.new(b\"{}\",b\"{}|PUT|/files/a b?x=1|{}\","
        "hashlib.sha1).digest()).decode())",
        hash, QUOVANE_KEY, token.dateIso));
    BOOST_TEST(token.value == fmt::format("hmac {}:user@example.com:{}", QUOVANE_KEY, expected));

    const auto blank =
        rest::getAuthorizationToken("PUT", "/files/a b?x=1", "user@example.com", hash, UUID(QUOVANE_KEY));
    if (blank.dateIso == token.dateIso)
        BOOST_TEST(blank.value == token.value);
}

BOOST_AUTO_TEST_CASE(DateTextsHaveTheWireFormats)
{
    const std::string iso = rest::getDateIso();
    BOOST_TEST(iso.size() == 20u);
    BOOST_TEST(iso[10] == 'T');
    BOOST_TEST(iso.back() == 'Z');
    const std::string http = rest::getHttpDate();
    BOOST_TEST(http.size() == 29u);
    BOOST_TEST(http.substr(http.size() - 4) == " GMT");
}

BOOST_AUTO_TEST_SUITE_END()
