// The object-storage adaptor's start-up and the signature-4 percent-encoding its requests use:
// init() answers the same on every call and installs the factory exactly when it allows the path;
// letters, digits and "-_.~" stay, everything else is encoded, "/" only when asked.
#include <boost/test/unit_test.hpp>

#include "aws_sdk_adaptor/AwsSdkAdaptor.h"
#include "core/SettingsManager.h"

BOOST_AUTO_TEST_CASE(aws_sdk_adaptor_InitTest)
{
    static const char* const words[] = {"/binname", nullptr};
    auto settings = qv::svc<qv::SettingsManager>();
    settings->clear();
    settings->fillRunArgs(1, words);
    const bool first = qv::AwsSdkAdaptor::init();
    BOOST_TEST(qv::AwsSdkAdaptor::init() == first);
    BOOST_TEST(bool(qv::AwsSdkAdaptor::create) == first);
    BOOST_TEST(qv::s3::uriEncode("Az09-_.~ /+\xC3\xA4") == "Az09-_.~%20%2F%2B%C3%A4");
    BOOST_TEST(qv::s3::uriEncode("a b/c", true) == "a%20b/c");
}
