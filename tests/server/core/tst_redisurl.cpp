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

    void bad_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("error");
        const QString usage =
            "expected redis://[[USER]:PASSWORD@]HOST[:PORT][/DB] or unix:///PATH[?db=N]";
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
                                "redis://u:hunter2@my host", "unix://:hunter2@/s?db=x"}) {
            const auto parsed = parseRedisUrl(url);
            QVERIFY2(std::holds_alternative<std::string>(parsed), url);
            QVERIFY2(std::get<std::string>(parsed).find("hunter2") == std::string::npos, url);
        }
    }
};

QTEST_GUILESS_MAIN(TestRedisUrl)
#include "tst_redisurl.moc"
