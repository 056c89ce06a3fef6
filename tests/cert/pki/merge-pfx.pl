#!/usr/bin/perl
# Joins the bags of two PKCS #12 files made with the same password into one
# file (openssl pkcs12 puts one key in a file) and writes it to stdout with a
# fresh HMAC-SHA1 integrity check.
#   merge-pfx.pl <password> <first.pfx> <second.pfx>
use strict;
use warnings;
use Digest::SHA qw(hmac_sha1);

my ($password, @files) = @ARGV;
die "usage: merge-pfx.pl <password> <first.pfx> <second.pfx>\n" unless @files == 2;

# One TLV at $pos of $der: (tag, header length, content length).
sub tlv {
    my ($der, $pos) = @_;
    my $tag = ord substr($der, $pos, 1);
    my $first = ord substr($der, $pos + 1, 1);
    return ($tag, 2, $first) if $first < 0x80;
    my $count = $first & 0x7f;
    my $length = 0;
    $length = ($length << 8) | ord substr($der, $pos + 2 + $_, 1) for 0 .. $count - 1;
    return ($tag, 2 + $count, $length);
}

# The contents of the TLVs inside a constructed TLV's contents.
sub children {
    my ($der) = @_;
    my @items;
    for (my $pos = 0; $pos < length $der;) {
        my ($tag, $header, $length) = tlv($der, $pos);
        push @items, [$tag, substr($der, $pos, $header + $length), substr($der, $pos + $header, $length)];
        $pos += $header + $length;
    }
    return @items;
}

sub encode {
    my ($tag, $content) = @_;
    my $length = length $content;
    return chr($tag) . chr($length) . $content if $length < 0x80;
    my $bytes = '';
    while ($length) { $bytes = chr($length & 0xff) . $bytes; $length >>= 8; }
    return chr($tag) . chr(0x80 | length $bytes) . $bytes . $content;
}

# The ContentInfo elements of a file's AuthenticatedSafe.
sub safes {
    my ($file) = @_;
    open my $in, '<:raw', $file or die "$file: $!\n";
    local $/;
    my $der = <$in>;
    my ($pfx) = children($der);
    my (undef, $authSafe) = children($pfx->[2]);
    my (undef, $explicit) = children($authSafe->[2]);
    my ($octets) = children($explicit->[2]);
    my ($sequence) = children($octets->[2]);
    return map { $_->[1] } children($sequence->[2]);
}

my $content = encode(0x30, join '', map { safes($_) } @files);
my $salt = join '', map { chr int rand 256 } 1 .. 8;
my $iterations = 2048;

my $bmp = join('', map { sprintf '00%02x', ord } split //, $password) . '0000';
my $saltHex = unpack 'H*', $salt;
my $key = `openssl kdf -keylen 20 -kdfopt digest:SHA1 -kdfopt hexpass:$bmp -kdfopt hexsalt:$saltHex -kdfopt iter:$iterations -kdfopt id:3 PKCS12KDF`;
die "openssl kdf failed\n" if $? != 0;
$key =~ s/[^0-9A-Fa-f]//g;
my $mac = hmac_sha1($content, pack 'H*', $key);

my $dataOid = encode(0x06, pack 'H*', '2a864886f70d010701');
my $sha1 = encode(0x30, encode(0x06, pack 'H*', '2b0e03021a') . "\x05\x00");
my $macData = encode(0x30, encode(0x30, $sha1 . encode(0x04, $mac)) . encode(0x04, $salt)
    . encode(0x02, pack 'n', $iterations));
my $authSafe = encode(0x30, $dataOid . encode(0xa0, encode(0x04, $content)));
binmode STDOUT;
print encode(0x30, "\x02\x01\x03" . $authSafe . $macData);
