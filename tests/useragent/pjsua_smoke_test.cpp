// The installed pjproject works: a pjsua instance starts on a loopback UDP transport
// with the null sound device and is destroyed again.
#include <pjsua-lib/pjsua.h>

#include <gtest/gtest.h>

TEST(Pjsua, StartsOnLoopbackWithTheNullSoundDeviceAndIsDestroyed) {
  ASSERT_EQ(pjsua_create(), PJ_SUCCESS);

  pjsua_config config;
  pjsua_config_default(&config);
  pjsua_logging_config logging;
  pjsua_logging_config_default(&logging);
  logging.console_level = 1;
  pjsua_media_config media;
  pjsua_media_config_default(&media);
  ASSERT_EQ(pjsua_init(&config, &logging, &media), PJ_SUCCESS);

  pjsua_transport_config transport;
  pjsua_transport_config_default(&transport);
  transport.port = 0;
  transport.bound_addr = pj_str(const_cast<char*>("127.0.0.1"));
  pjsua_transport_id transport_id = -1;
  ASSERT_EQ(pjsua_transport_create(PJSIP_TRANSPORT_UDP, &transport, &transport_id), PJ_SUCCESS);

  ASSERT_EQ(pjsua_start(), PJ_SUCCESS);
  ASSERT_EQ(pjsua_set_null_snd_dev(), PJ_SUCCESS);

  pjsua_transport_info info;
  ASSERT_EQ(pjsua_transport_get_info(transport_id, &info), PJ_SUCCESS);
  EXPECT_GT(pj_sockaddr_get_port(&info.local_addr), 0);

  EXPECT_EQ(pjsua_destroy(), PJ_SUCCESS);
}
