// Where Redis is, as --redis names it: the URLs that work, and a clear sentence for those that do
// not, which never repeats the password.
#include "server/core/redisurl.h"

#include <QtTest>

using namespace velmora::server;

class TestRedisUrl : public QObject
{
    Q_OBJECT

private slots:
    void good_data()
    {
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("unixPath");
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<int>("database");
        QTest::addColumn<QString>("described");
        QTest::newRow("host alone") << QByteArray("redis://127.0.0.1") << "127.0.0.1" << 6379 << ""
                                    << QByteArray() << QByteArray() << 0 << "127.0.0.1:6379";
        QTest::newRow("host and port")
            << QByteArray("redis://redis.example:7000") << "redis.example" << 7000 << ""
            << QByteArray() << QByteArray() << 0 << "redis.example:7000";
        QTest::newRow("database") << QByteArray("redis://localhost:6380/3") << "localhost" << 6380
                                  << "" << QByteArray() << QByteArray() << 3 << "localhost:6380";
        QTest::newRow("trailing slash") << QByteArray("redis://h/") << "h" << 6379 << ""
                                        << QByteArray() << QByteArray() << 0 << "h:6379";
        QTest::newRow("IPv6") << QByteArray("redis://[::1]:6390/1") << "::1" << 6390 << ""
                              << QByteArray() << QByteArray() << 1 << "[::1]:6390";
        QTest::newRow("IPv6 without port")
            << QByteArray("redis://[fe80::1]") << "fe80::1" << 6379 << "" << QByteArray()
            << QByteArray() << 0 << "[fe80::1]:6379";
        QTest::newRow("user and password")
            << QByteArray("redis://node:s3cret@10.0.0.5:6379/2") << "10.0.0.5" << 6379 << ""
            << QByteArray("node") << QByteArray("s3cret") << 2 << "10.0.0.5:6379";
        QTest::newRow("password alone with colon")
            << QByteArray("redis://:s3cret@h") << "h" << 6379 << "" << QByteArray()
            << QByteArray("s3cret") << 0 << "h:6379";
        QTest::newRow("password alone without colon")
            << QByteArray("redis://s3cret@h") << "h" << 6379 << "" << QByteArray()
            << QByteArray("s3cret") << 0 << "h:6379";
        QTest::newRow("percent-escapes")
            << QByteArray("redis://us%65r:p%40ss%3Aw%2fo%25rd%00x@h:1") << "h" << 1 << ""
            << QByteArray("user") << QByteArray("p@ss:w/o%rd\0x", 13) << 0 << "h:1";
        QTest::newRow("unescaped colon in password")
            << QByteArray("redis://u:a:b@h") << "h" << 6379 << "" << QByteArray("u")
            << QByteArray("a:b") << 0 << "h:6379";
        QTest::newRow("unix socket") << QByteArray("unix:///run/redis/redis-server.sock") << ""
                                     << 6379 << "/run/redis/redis-server.sock" << QByteArray()
                                     << QByteArray() << 0 << "/run/redis/redis-server.sock";
        QTest::newRow("unix socket with database")
            << QByteArray("unix:///tmp/r.sock?db=2") << "" << 6379 << "/tmp/r.sock" << QByteArray()
            << QByteArray() << 2 << "/tmp/r.sock";
        QTest::newRow("unix socket with password")
            << QByteArray("unix://:pw@/tmp/my%20r.sock") << "" << 6379 << "/tmp/my r.sock"
            << QByteArray() << QByteArray("pw") << 0 << "/tmp/my r.sock";
        QTest::newRow("largest port and database")
            << QByteArray("redis://h:65535/2147483647") << "h" << 65535 << "" << QByteArray()
            << QByteArray() << 2147483647 << "h:65535";
    }
    void good()
    {
        QFETCH(QByteArray, url);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, unixPath);
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, password);
        QFETCH(int, database);
        QFETCH(QString, described);
        const auto parsed = parseRedisUrl(url.toStdString());
        if (const auto *error = std::get_if<std::string>(&parsed))
            QFAIL(error->c_str());
        const auto &endpoint = std::get<RedisEndpoint>(parsed);
        QCOMPARE(QString::fromStdString(endpoint.host), host);
        QCOMPARE(int(endpoint.port), port);
        QCOMPARE(QString::fromStdString(endpoint.unixPath), unixPath);
        QCOMPARE(QByteArray::fromStdString(endpoint.user), user);
        QCOMPARE(QByteArray::fromStdString(endpoint.password), password);
        QCOMPARE(endpoint.database, database);
        QCOMPARE(QString::fromStdString(endpoint.describe()), described);
    }

    void sentinel_data()
    {
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<QString>("sentinels");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<int>("database");
        QTest::newRow("one host, default port")
            << QByteArray("sentinel://10.0.0.7/velmora") << "10.0.0.7:26379"
            << "velmora" << QByteArray() << QByteArray() << 0;
        QTest::newRow("three hosts") << QByteArray("sentinel://s1:26379,s2:26380,s3/velmora-1")
                                     << "s1:26379,s2:26380,s3:26379"
                                     << "velmora-1" << QByteArray() << QByteArray() << 0;
        QTest::newRow("IPv6 and a name")
            << QByteArray("sentinel://[::1]:5000,sentinel.example/v.m_2")
            << "[::1]:5000,sentinel.example:26379"
            << "v.m_2" << QByteArray() << QByteArray() << 0;
        QTest::newRow("user, password and database")
            << QByteArray("sentinel://node:s%40cret@s1,s2/velmora?db=3") << "s1:26379,s2:26379"
            << "velmora" << QByteArray("node") << QByteArray("s@cret") << 3;
        QTest::newRow("password alone") << QByteArray("sentinel://:pw@s1:1/velmora") << "s1:1"
                                        << "velmora" << QByteArray() << QByteArray("pw") << 0;
        QTest::newRow("password alone without colon")
            << QByteArray("sentinel://pw@s1/velmora") << "s1:26379"
            << "velmora" << QByteArray() << QByteArray("pw") << 0;
    }
    // The primary is unknown until the Sentinels are asked: host and port stay empty.
    void sentinel()
    {
        QFETCH(QByteArray, url);
        QFETCH(QString, sentinels);
        QFETCH(QString, name);
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, password);
        QFETCH(int, database);
        const auto parsed = parseRedisUrl(url.toStdString());
        if (const auto *error = std::get_if<std::string>(&parsed))
            QFAIL(error->c_str());
        const auto &endpoint = std::get<RedisEndpoint>(parsed);
        QStringList hosts;
        for (const auto &sentinel : endpoint.sentinels)
            hosts << QString::fromStdString((sentinel.host.find(':') == std::string::npos
                                                 ? sentinel.host
                                                 : "[" + sentinel.host + "]") +
                                            ":" + std::to_string(sentinel.port));
        QCOMPARE(hosts.join(','), sentinels);
        QCOMPARE(QString::fromStdString(endpoint.masterName), name);
        QVERIFY(endpoint.host.empty());
        QVERIFY(endpoint.unixPath.empty());
        QCOMPARE(QByteArray::fromStdString(endpoint.user), user);
        QCOMPARE(QByteArray::fromStdString(endpoint.password), password);
        QCOMPARE(endpoint.database, database);
        QCOMPARE(QString::fromStdString(endpoint.describe()),
                 "'" + name + "' of the Sentinels at " + sentinels);
    }

    void bad_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("error");
        const QString usage = "expected redis://[[USER]:PASSWORD@]HOST[:PORT][/DB], "
                              "unix:///PATH[?db=N] or "
                              "sentinel://HOST[:PORT][,HOST[:PORT]...]/NAME[?db=N]";
        QTest::newRow("empty") << "" << usage;
        QTest::newRow("no scheme") << "127.0.0.1:6379" << usage;
        QTest::newRow("http") << "http://127.0.0.1:6379" << usage;
        QTest::newRow("upper-case scheme") << "REDIS://h" << usage;
        QTest::newRow("one slash") << "redis:/h" << usage;
        QTest::newRow("TLS")
            << "rediss://h:6380"
            << "rediss:// (TLS to Redis) is not supported; use redis:// or unix://";
        QTest::newRow("no host") << "redis://"
                                 << "the URL names no host";
        QTest::newRow("port without host") << "redis://:6379/0"
                                           << "the URL names no host";
        QTest::newRow("password without host") << "redis://:pw@/0"
                                               << "the URL names no host";
        QTest::newRow("port 0") << "redis://h:0"
                                << "the port must be 1 to 65535, got '0'";
        QTest::newRow("port 70000") << "redis://h:70000"
                                    << "the port must be 1 to 65535, got '70000'";
        QTest::newRow("port abc") << "redis://h:abc"
                                  << "the port must be 1 to 65535, got 'abc'";
        QTest::newRow("empty port") << "redis://h:/1"
                                    << "the port must be 1 to 65535, got ''";
        QTest::newRow("signed port") << "redis://h:+80"
                                     << "the port must be 1 to 65535, got '+80'";
        QTest::newRow("database not a number")
            << "redis://h/zero"
            << "the database must be a number from 0 to 2147483647, got 'zero'";
        QTest::newRow("negative database")
            << "redis://h/-1"
            << "the database must be a number from 0 to 2147483647, got '-1'";
        QTest::newRow("database too big")
            << "redis://h/2147483648"
            << "the database must be a number from 0 to 2147483647, got '2147483648'";
        QTest::newRow("more path") << "redis://h/0/1"
                                   << "the database must be a number from 0 to 2147483647, got "
                                      "'0/1'";
        QTest::newRow("query on redis://") << "redis://h?db=1"
                                           << "unexpected '?db=1' after the host";
        QTest::newRow("IPv6 without brackets")
            << "redis://::1:6379"
            << "an IPv6 address goes in brackets, as in redis://[::1]:6379";
        QTest::newRow("unclosed bracket") << "redis://[::1:6379"
                                          << "an IPv6 address in brackets needs its ']'";
        QTest::newRow("name in brackets") << "redis://[host]:1"
                                          << "'host' in brackets is not an IPv6 address";
        QTest::newRow("junk after brackets") << "redis://[::1]x"
                                             << "unexpected 'x' after the IPv6 address";
        QTest::newRow("space in host") << "redis://my host:1"
                                       << "the host 'my host' is neither a name nor an address";
        QTest::newRow("bad escape") << "redis://:p%4@h"
                                    << "a '%' in the user or password must start an escape such "
                                       "as %40";
        QTest::newRow("bad escape in user")
            << "redis://%zz:p@h"
            << "a '%' in the user or password must start an escape such as %40";
        QTest::newRow("unix without path")
            << "unix://"
            << "unix:// needs an absolute path, as in unix:///run/redis/redis-server.sock";
        QTest::newRow("unix relative path")
            << "unix://redis.sock"
            << "unix:// needs an absolute path, as in unix:///run/redis/redis-server.sock";
        QTest::newRow("unix root") << "unix:///"
                                   << "the URL names no socket";
        QTest::newRow("unix database not a number")
            << "unix:///tmp/r.sock?db=x"
            << "the database must be a number from 0 to 2147483647, got 'x'";
        QTest::newRow("unix negative database")
            << "unix:///tmp/r.sock?db=-2"
            << "the database must be a number from 0 to 2147483647, got '-2'";
        QTest::newRow("unix other query")
            << "unix:///tmp/r.sock?timeout=1"
            << "unexpected 'timeout=1' in the query, which takes db=N only";
        QTest::newRow("unix bad escape") << "unix:///tmp/%g.sock"
                                         << "a '%' in the path must start an escape such as %20";
        const QString needsName = "sentinel:// needs the primary's name after the hosts, as in "
                                  "sentinel://h1:26379,h2:26379/velmora";
        QTest::newRow("sentinel without name") << "sentinel://h1,h2" << needsName;
        QTest::newRow("sentinel empty name") << "sentinel://h1,h2/" << needsName;
        QTest::newRow("sentinel database without name") << "sentinel://h1?db=1" << needsName;
        QTest::newRow("sentinel no host") << "sentinel:///velmora"
                                          << "the URL names no host";
        QTest::newRow("sentinel empty host in list") << "sentinel://h1,,h2/velmora"
                                                     << "the URL names no host";
        QTest::newRow("sentinel trailing comma") << "sentinel://h1,/velmora"
                                                 << "the URL names no host";
        QTest::newRow("sentinel port 0") << "sentinel://h1:26379,h2:0/velmora"
                                         << "the port must be 1 to 65535, got '0'";
        QTest::newRow("sentinel bad name")
            << "sentinel://h1/my primary"
            << "the primary's name 'my primary' may hold letters, digits, '.', '-' and '_' only";
        QTest::newRow("sentinel name with slash")
            << "sentinel://h1/velmora/2"
            << "the primary's name 'velmora/2' may hold letters, digits, '.', '-' and '_' only";
        QTest::newRow("sentinel other query")
            << "sentinel://h1/velmora?master=x"
            << "unexpected 'master=x' in the query, which takes db=N only";
        QTest::newRow("sentinel bad database")
            << "sentinel://h1/velmora?db=-1"
            << "the database must be a number from 0 to 2147483647, got '-1'";
        QTest::newRow("sentinel bad escape")
            << "sentinel://:p%4@h1/velmora"
            << "a '%' in the user or password must start an escape such as %40";
    }
    void bad()
    {
        QFETCH(QString, url);
        QFETCH(QString, error);
        const auto parsed = parseRedisUrl(url.toStdString());
        QVERIFY2(std::holds_alternative<std::string>(parsed), qPrintable(url));
        QCOMPARE(QString::fromStdString(std::get<std::string>(parsed)), error);
    }

    // A message about a URL must not leak its password into a log or a terminal.
    void errorsNeverShowThePassword()
    {
        for (const char *url : {"redis://u:hunter2@h:0", "redis://u:hunter2@h/x",
                                "redis://u:hunter2@my host", "unix://:hunter2@/s?db=x",
                                "sentinel://u:hunter2@s1/x y", "sentinel://u:hunter2@s1:0/v"}) {
            const auto parsed = parseRedisUrl(url);
            QVERIFY2(std::holds_alternative<std::string>(parsed), url);
            QVERIFY2(std::get<std::string>(parsed).find("hunter2") == std::string::npos, url);
        }
    }
};

QTEST_GUILESS_MAIN(TestRedisUrl)
#include "tst_redisurl.moc"
