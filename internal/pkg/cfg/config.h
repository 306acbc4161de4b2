// The configuration snapshot: the applications of "apps.yaml", the kind of every data id of
// "props.yaml" and the service settings of "server.yaml". Field comments name the keys; a key
// that is absent takes the zero value, and a section that is absent is an empty optional.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/app/app.h"
#include "shared/cfgcenter/decode.h"

namespace kovo::cfg {

using shared::cfgcenter::Atomic;
using shared::cfgcenter::kSecret;

// One MySQL database; used only when present with a non-empty host.
struct dbConfig {
  static constexpr std::string_view kGoType = "cfg.dbConfig";
  std::string Host, Port, DBName, User, Pass, Charset;
  int64_t MaxIdleConnection = 0;
  int64_t MaxConnection = 0;
  // Seconds allowed for establishing one connection (TCP and handshake); 0 or less: 10.
  int64_t ConnectTimeout = 10;
};
template <class V>
void VisitFields(dbConfig& c, V& v) {
  v("host", "Host", c.Host);
  v("port", "Port", c.Port);
  v("dbname", "DBName", c.DBName);
  v("user", "User", c.User);
  v("pass", "Pass", c.Pass, kSecret);
  v("charset", "Charset", c.Charset);
  v("max_idle", "MaxIdleConnection", c.MaxIdleConnection);
  v("max_conn", "MaxConnection", c.MaxConnection);
  v("connect_timeout", "ConnectTimeout", c.ConnectTimeout);
}

// One Redis server.
struct redisConfig {
  static constexpr std::string_view kGoType = "cfg.redisConfig";
  std::string Addr, Password;
  int64_t Database = 0;
  int64_t PoolSize = 0;
};
template <class V>
void VisitFields(redisConfig& c, V& v) {
  v("addr", "Addr", c.Addr);
  v("password", "Password", c.Password, kSecret);
  v("database", "Database", c.Database);
  v("pool_size", "PoolSize", c.PoolSize);
}

// The SMS account.
struct alidayuConfig {
  static constexpr std::string_view kGoType = "cfg.alidayuConfig";
  std::string Key, Secret, Product, Template, Sign;
  std::string Endpoint;  // the API's full URL; empty: "https://eco.taobao.com/router/rest"
  int64_t Timeout = 10;  // seconds for the whole exchange; 0 or less: 10
};
template <class V>
void VisitFields(alidayuConfig& c, V& v) {
  v("key", "Key", c.Key, kSecret);
  v("secret", "Secret", c.Secret, kSecret);
  v("product", "Product", c.Product);
  v("template", "Template", c.Template);
  v("sign", "Sign", c.Sign);
  v("endpoint", "Endpoint", c.Endpoint);
  v("timeout", "Timeout", c.Timeout);
}

// The user cache Redis.
struct userCacheConfig {
  static constexpr std::string_view kGoType = "cfg.userCacheConfig";
  std::string Addr, Password;
  int64_t PoolSize = 0;
  int64_t KeyTimeout = 0;  // seconds; 0 or less: no lifetime
};
template <class V>
void VisitFields(userCacheConfig& c, V& v) {
  v("addr", "Addr", c.Addr);
  v("password", "Password", c.Password, kSecret);
  v("pool_size", "PoolSize", c.PoolSize);
  v("key_timeout", "KeyTimeout", c.KeyTimeout);
}

// The risk service; none unless all three are set.
struct safConfig {
  static constexpr std::string_view kGoType = "cfg.safConfig";
  std::string Region, ID, Secret;
  std::string Endpoint;  // a full URL; empty: the product's regional HTTPS endpoint
};
template <class V>
void VisitFields(safConfig& c, V& v) {
  v("region", "Region", c.Region);
  v("id", "ID", c.ID, kSecret);
  v("secret", "Secret", c.Secret, kSecret);
  v("endpoint", "Endpoint", c.Endpoint);
}

// The lease Redis of the platform link.
struct platformRedisConfig {
  static constexpr std::string_view kGoType = "define.RedisConfig";
  std::string Addr, Password;
  int64_t Database = 0;
};
template <class V>
void VisitFields(platformRedisConfig& c, V& v) {
  v("addr", "Addr", c.Addr);
  v("password", "Password", c.Password, kSecret);
  v("database", "Database", c.Database);
}

// The platform link ("platform_sdk").
struct platformSDKConfig {
  static constexpr std::string_view kGoType = "define.Config";
  std::string IP;
  int64_t Port = 0;
  std::string Name;
  std::string NamePrefix;
  uint32_t Version = 0;
  bool EnableAutoExpand = false;
  int64_t Timeout = 0;
  std::string Password;
  int64_t TCPReadBufSize = 0;      // bytes; 0: 8 MiB
  int64_t TCPWriteBufSize = 0;     // bytes; 0: 8 MiB
  int64_t ReqTimeout = 0;          // seconds
  int64_t SlowLogSendTimeout = 0;  // milliseconds
  int64_t SlowLogRecvTimeout = 0;  // milliseconds
  platformRedisConfig Redis;
  // The platform's substitution table as 512 hex digits; empty: the built-in default.
  std::string MixTable;
  // The 32-bit constant the gateways share, from which the gateway password is built when the
  // center hands none out. No built-in value.
  uint32_t GatewayPasswordKey = 0;
};
template <class V>
void VisitFields(platformSDKConfig& c, V& v) {
  v("ip", "IP", c.IP);
  v("port", "Port", c.Port);
  v("name", "Name", c.Name);
  v("name_prefix", "NamePrefix", c.NamePrefix);
  v("version", "Version", c.Version);
  v("enable_auto_expand", "EnableAutoExpand", c.EnableAutoExpand);
  v("timeout", "Timeout", c.Timeout);
  v("password", "Password", c.Password, kSecret);
  v("tcp_read_buf_size", "TCPReadBufSize", c.TCPReadBufSize);
  v("tcp_write_buf_size", "TCPWriteBufSize", c.TCPWriteBufSize);
  v("req_timeout", "ReqTimeout", c.ReqTimeout);
  v("slowlog_send_timeout", "SlowLogSendTimeout", c.SlowLogSendTimeout);
  v("slowlog_recv_timeout", "SlowLogRecvTimeout", c.SlowLogRecvTimeout);
  v("redis", "Redis", c.Redis);
  v("mix_table", "MixTable", c.MixTable, kSecret);
  v("gateway_password_key", "GatewayPasswordKey", c.GatewayPasswordKey, kSecret);
}

// The log-service project ("sls").
struct slsConfig {
  static constexpr std::string_view kGoType = "alisls.Config";
  std::string Name, Endpoint, AccessKeyID, AccessKeySecret, Source;
};
template <class V>
void VisitFields(slsConfig& c, V& v) {
  v("name", "Name", c.Name);
  v("endpoint", "Endpoint", c.Endpoint);
  v("access_key_id", "AccessKeyID", c.AccessKeyID, kSecret);
  v("access_key_secret", "AccessKeySecret", c.AccessKeySecret, kSecret);
  v("source", "Source", c.Source);
}

// The Kafka producer ("kafka"); Brokers and QueueMaxMessages are read.
struct kafkaConfig {
  static constexpr std::string_view kGoType = "kafka.Config";
  std::vector<std::string> Brokers;
  std::string GroupID;
  std::vector<std::string> Topic;
  int64_t MinBytes = 0;
  int64_t MaxBytes = 0;
  // Messages the producer's local queue holds at most; 0 or absent: the client's default.
  int64_t QueueMaxMessages = 0;
};
template <class V>
void VisitFields(kafkaConfig& c, V& v) {
  v("brokers", "Brokers", c.Brokers);
  v("groupid", "GroupID", c.GroupID);
  v("topic", "Topic", c.Topic);
  v("minbytes", "MinBytes", c.MinBytes);
  v("maxbytes", "MaxBytes", c.MaxBytes);
  v("queue_max_messages", "QueueMaxMessages", c.QueueMaxMessages);
}

// The internal RPC service ("zelsdk").
struct zelSDKConfig {
  static constexpr std::string_view kGoType = "zelsdk.Config";
  std::string Name, Key, Addr, NacosNamesapceID, NacosIP;
  uint64_t NacosPort = 0;
};
template <class V>
void VisitFields(zelSDKConfig& c, V& v) {
  v("name", "Name", c.Name);
  v("key", "Key", c.Key, kSecret);
  v("addr", "Addr", c.Addr);
  v("nacos_namespaceid", "NacosNamesapceID", c.NacosNamesapceID);
  v("nacos_ip", "NacosIP", c.NacosIP);
  v("nacos_port", "NacosPort", c.NacosPort);
}

// "server.yaml".
struct serverConfig {
  static constexpr std::string_view kGoType = "cfg.serverConfig";
  Atomic<bool> Debug;  // as configured; the live switch is env::Debug
  std::string DebugIP;
  uint64_t DebugUserID = 0;
  bool EnablePProf = false;
  std::string Port;
  std::string HTTPManagerPort;
  int64_t SlowAPILimit = 0;  // milliseconds
  int64_t SlowProcimit = 0;  // milliseconds
  int64_t SlowHttpimit = 0;
  bool DisplaySlowLog = false;
  bool SaveCallLog = false;
  Atomic<bool> SaveAllCallLog;  // as configured; the live switch is env::SaveAllCallLog
  bool AutoSavePromotionUserData = false;
  std::string ServerTableName;  // "tservertable" when empty
  std::optional<platformSDKConfig> PlatformSDK;
  std::optional<dbConfig> MainDB, GameDB, WebDB, RankDB;
  // The schema that qualifies the rank database's `user_friend`; empty: `rand_db`'s dbname.
  std::string RandDBUserSchema;
  alidayuConfig Alidayu;
  std::optional<slsConfig> LogProject;
  std::optional<redisConfig> Redis;
  std::optional<kafkaConfig> Kafka;
  std::string KafkaTopicPrefix;
  std::string KafkaTopicSyncDorvik;
  bool WriteKafka = false;
  safConfig SAF;
  bool AutoCheckRisk = false;
  double RiskScoreRejectLimit = 0;
  double RiskScoreDangerLimit = 0;
  std::vector<std::string> MainMsDBGameDataList;
  std::vector<int64_t> GetdataIgnoreGameids;
  std::string AvatarRedirectAPIUrl;
  std::string BadwordDictURL;
  std::string IPDataURL;
  std::string RealAuthAppcode;
  // Scheme, host and port of the ID-card verification API ("/idCardCert" is appended).
  std::string RealAuthAPIURL;
  int64_t RealAuthTimeout = 0;  // seconds; 0 or less: 10
  int64_t DBBrandID = 0;
  int64_t DefaultUserFrom = 0;
  bool EffortDataIsExport = false;
  bool SaveCryptoData = false;
  bool DisableAccountsCrypto = false;
  bool EnableUserCache = false;
  userCacheConfig UserCache;
  redisConfig LoginWechatOpenIDCacheRedis;  // none unless Addr is set
  std::optional<zelSDKConfig> ZelSDK;
  std::vector<uint32_t> IgnoreGatewayIDs;
  // The AES-256 key of the accounts' sensitive data: 32 bytes, used whole.
  std::string SensitiveKey;
  // When set, the management port answers only requests carrying it in X-Manager-Token.
  std::string HTTPManagerToken;
};
template <class V>
void VisitFields(serverConfig& c, V& v) {
  v("debug", "Debug", c.Debug);
  v("debug_ip", "DebugIP", c.DebugIP);
  v("debug_userid", "DebugUserID", c.DebugUserID);
  v("enable_pprof", "EnablePProf", c.EnablePProf);
  v("port", "Port", c.Port);
  v("http_manager_port", "HTTPManagerPort", c.HTTPManagerPort);
  v("slow_api_limit", "SlowAPILimit", c.SlowAPILimit);
  v("slow_proc_limit", "SlowProcimit", c.SlowProcimit);
  v("slow_http_limit", "SlowHttpimit", c.SlowHttpimit);
  v("display_slow_log", "DisplaySlowLog", c.DisplaySlowLog);
  v("save_call_log", "SaveCallLog", c.SaveCallLog);
  v("save_all_call_log", "SaveAllCallLog", c.SaveAllCallLog);
  v("autosave_promotion_userdata", "AutoSavePromotionUserData", c.AutoSavePromotionUserData);
  v("server_table_name", "ServerTableName", c.ServerTableName);
  v("platform_sdk", "PlatformSDK", c.PlatformSDK);
  v("main_db", "MainDB", c.MainDB);
  v("game_db", "GameDB", c.GameDB);
  v("web_db", "WebDB", c.WebDB);
  v("rand_db", "RankDB", c.RankDB);
  v("rand_db_user_schema", "RandDBUserSchema", c.RandDBUserSchema);
  v("alidayu", "Alidayu", c.Alidayu);
  v("sls", "LogProject", c.LogProject);
  v("redis", "Redis", c.Redis);
  v("kafka", "Kafka", c.Kafka);
  v("kafka_topic_prefix", "KafkaTopicPrefix", c.KafkaTopicPrefix);
  v("kafka_topic_sync_dorvik", "KafkaTopicSyncDorvik", c.KafkaTopicSyncDorvik);
  v("write_kafka", "WriteKafka", c.WriteKafka);
  v("saf", "SAF", c.SAF);
  v("auto_check_risk", "AutoCheckRisk", c.AutoCheckRisk);
  v("risk_score_reject", "RiskScoreRejectLimit", c.RiskScoreRejectLimit);
  v("risk_score_danger", "RiskScoreDangerLimit", c.RiskScoreDangerLimit);
  v("mainmsdb_shortnames", "MainMsDBGameDataList", c.MainMsDBGameDataList);
  v("getdata_ignore_gameids", "GetdataIgnoreGameids", c.GetdataIgnoreGameids);
  v("avatar_redirect_api_url", "AvatarRedirectAPIUrl", c.AvatarRedirectAPIUrl);
  v("badword_dict_url", "BadwordDictURL", c.BadwordDictURL);
  v("ipdata_url", "IPDataURL", c.IPDataURL);
  v("realauth_appcode", "RealAuthAppcode", c.RealAuthAppcode, kSecret);
  v("realauth_api_url", "RealAuthAPIURL", c.RealAuthAPIURL);
  v("realauth_timeout", "RealAuthTimeout", c.RealAuthTimeout);
  v("db_brand_id", "DBBrandID", c.DBBrandID);
  v("default_userfrom", "DefaultUserFrom", c.DefaultUserFrom);
  v("effort_data_is_export", "EffortDataIsExport", c.EffortDataIsExport);
  v("save_crypto_data", "SaveCryptoData", c.SaveCryptoData);
  v("disable_accounts_crypto", "DisableAccountsCrypto", c.DisableAccountsCrypto);
  v("enable_user_cache", "EnableUserCache", c.EnableUserCache);
  v("usercache", "UserCache", c.UserCache);
  v("login_wechat_openid_cache_reids", "LoginWechatOpenIDCacheRedis",
    c.LoginWechatOpenIDCacheRedis);
  v("zelsdk", "ZelSDK", c.ZelSDK);
  v("ignore_gateway_ids", "IgnoreGatewayIDs", c.IgnoreGatewayIDs);
  v("sensitive_key", "SensitiveKey", c.SensitiveKey, kSecret);
  v("http_manager_token", "HTTPManagerToken", c.HTTPManagerToken, kSecret);
}

// The whole snapshot.
struct Config {
  static constexpr std::string_view kGoType = "cfg.Config";
  std::map<std::string, app::App> Apps;              // "apps.yaml"
  std::map<std::string, std::string> PropDefMapTmp;  // "props.yaml": data id text to kind
  std::map<int64_t, std::string> PropDefMap;         // built from PropDefMapTmp
  serverConfig Server;                               // "server.yaml"
};
template <class V>
void VisitFields(Config& c, V& v) {
  v("apps.yaml", "Apps", c.Apps);
  v("props.yaml", "PropDefMapTmp", c.PropDefMapTmp);
  v("", "PropDefMap", c.PropDefMap);  // no key: never read from the center
  v("server.yaml", "Server", c.Server);
}

}  // namespace kovo::cfg
