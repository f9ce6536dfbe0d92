#include "kit/json/JSONDecoder.h"

#include "kit/json/JXArray.h"
#include "kit/json/JXDictionary.h"
#include "tests/kit/json/JSONTestSupport.h"

TEST(JSONDecoder, EmptyArray)
{
    auto object = objectFromJSONString("[]");
    ASSERT_TRUE(object);
    ASSERT_TRUE(object.array());
    EXPECT_EQ(object.array()->count(), 0u);
}
