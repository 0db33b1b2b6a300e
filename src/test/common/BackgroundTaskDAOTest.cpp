// The table of the uploads that continue in the background after a restart: a multipart upload's
// record comes back by the object's local path with its upload id and part tags, and is gone once
// the object's upload is removed.
#include <boost/test/unit_test.hpp>

#include "core/MultipartUploadDAO.h"
#include "core/QFSObject.h"
#include "test/common/SelfTestSupport.h"

BOOST_AUTO_TEST_CASE(BackgroundTaskDAOTest)
{
    qv::selftest::prepareMemoryDatabaseSettings();
    if (!qv::selftest::databaseInsideWorkFolder())
        return;
    qv::db::MultipartUploadDAO::MultipartTask task;
    task.object.setId(7);
    task.object.setParentId(1);
    task.object.setType(qv::QFSObject::FILE);
    task.object.setLocalPath("/background/file.bin");
    task.object.setTrunkPath("/background/file.bin");
    task.tokenMethod = "TokenX500K";
    task.cryptoMethod = "CryptoNone";
    task.size = 10;
    task.uploadId = "upload-1";
    task.eTags = {"\"etag-1\"", "\"etag-2\""};
    auto dao = qv::svc<qv::db::MultipartUploadDAO>();
    dao->insert(task);
    const auto stored = dao->getUploadByLocalPath("/background/file.bin");
    BOOST_TEST_REQUIRE(stored.has_value());
    BOOST_TEST(stored->uploadId == "upload-1");
    BOOST_TEST(stored->eTags == task.eTags, boost::test_tools::per_element());
    BOOST_TEST(stored->size == 10u);
    dao->remove(task.object);
    BOOST_TEST(!dao->getUploadByLocalPath("/background/file.bin").has_value());
}
