#include <boost/test/unit_test.hpp>
#include <nlohmann/json.hpp>

#include "core/ClientInfo.h"
#include "integration_rest/RestTestSupport.h"
#include "utils/CryptoAlgorithms.h"

using namespace qv;
using namespace qv::test;

BOOST_AUTO_TEST_SUITE(ClientInformation)

BOOST_AUTO_TEST_CASE(PlainPasswordWinsOverStoredHash)
{
    auto& client = *svc<ClientInfo>();
    setSetting("HashedPassword", "555");
    BOOST_TEST(client.getPasswordHash() == crypto::getPasswordHash(USER_PASSWORD));
    BOOST_TEST(client.getPersonalKey() == USER_PASSWORD);
    setSetting("Password", "");
    BOOST_TEST(client.getPasswordHash() == "555");
    setSetting("Password", USER_PASSWORD);
    setSetting("HashedPassword", "");
}

BOOST_AUTO_TEST_CASE(ForcedHostNameAndVersionTexts)
{
    auto& client = *svc<ClientInfo>();
    setSetting("ForceHostname", "box");
    setSetting("uiVersion", "2.1");
    BOOST_TEST(client.detectHostName() == "box");
    BOOST_TEST(client.getVersionFinal() == "2.1 (8.4)");
    BOOST_TEST(client.getVersionExt() == "2.1 (8.4)");
    setSetting("uiVersion", "");
    setSetting("versionFinal", "9.0");
    BOOST_TEST(client.getVersionFinal() == "9.0");
    setSetting("versionFinal", "");
    setSetting("ForceHostname", "");
    const auto name = client.detectHostName();
    BOOST_TEST(!name.empty());
    BOOST_TEST(name.find('.') == std::string::npos);
}

BOOST_AUTO_TEST_CASE(LocalAddressIsTheOneTowardsTheService)
{
    BOOST_TEST(svc<ClientInfo>()->detectLocalIPAddress() == "127.0.0.1");
}

BOOST_AUTO_TEST_CASE(DeviceDocumentHidesCredentials)
{
    auto& client = *svc<ClientInfo>();
    client.setAccountFactsSource([] { return DeviceAccountFacts{12275189, "/", ""}; });
    setSetting("HttpProxy", "http://proxyuser:proxysecret@127.0.0.1:3128");
    client.setAverageUploadSpeed(0);
    const auto document = client.getDeviceInfo();
    setSetting("HttpProxy", "");

    BOOST_TEST(document.at("deviceGuid") == "00000000-0000-0000-0000-000000bb4df5");
    BOOST_TEST(document.at("deviceId") == 12275189);
    BOOST_TEST(document.at("deviceType") == "4000");
    BOOST_TEST(document.at("productId") == client.getProductCode());
    BOOST_TEST(document.at("ipAddress") == "127.0.0.1");
    BOOST_TEST(document.at("deviceName") == client.getMAC());
    BOOST_TEST(document.at("coreVersion") == "8.4");
    BOOST_TEST(document.at("buildTag") == "linux-x86_64");
    BOOST_TEST(document.at("environmentTag").get<std::string>().find("linux-x86_64") != std::string::npos);
    BOOST_TEST(!document.contains("averageUploadSpeed"));
    BOOST_TEST(document.at("settings").at("HttpProxy") == "http://127.0.0.1:3128");
    BOOST_TEST(!document.at("settings").contains("Password"));
    const std::string text = document.dump();
    BOOST_TEST(text.find("proxysecret") == std::string::npos);
    BOOST_TEST(text.find(USER_PASSWORD) == std::string::npos);

    client.setAverageUploadSpeed(5);
    BOOST_TEST(client.getDeviceInfo().at("averageUploadSpeed") == 5);
    client.setAverageUploadSpeed(0);
}

BOOST_AUTO_TEST_SUITE_END()
