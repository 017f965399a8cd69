#!/usr/bin/perl
# What another local user can read of the program, run as that user. It
# prints what it read; the test looks for secrets in it.
#   watch: every distinct command line of another process, sampled until
#          standard input closes; "SAMPLES <n>" at the end.
#   read <folder> <url>...: every file under the folder this user can
#          open ("FILE <path>" and its text; "DENIED <path>" for the
#          others), then each URL's answer ("URL <url> <status>" and its
#          body).
use strict;
use warnings;
use File::Find;

my $mode = shift // die "usage: other_user.pl watch | read <folder> <url>...\n";
$| = 1;

if ($mode eq 'watch') {
  my (%seen, $rin);
  my $samples = 0;
  for (;;) {
    for my $f (glob '/proc/[0-9]*/cmdline') {
      next if $f eq "/proc/$$/cmdline";
      open(my $fh, '<', $f) or next;
      local $/;
      my $line = <$fh> // '';
      close $fh;
      next if $line eq '' || $seen{$line}++;
      $line =~ tr/\0/ /;
      print "CMDLINE $line\n";
    }
    ++$samples;
    vec($rin = '', fileno(STDIN), 1) = 1;
    last if select(my $r = $rin, undef, undef, 0) > 0;
  }
  print "SAMPLES $samples\n";
} elsif ($mode eq 'read') {
  my $root = shift // die "read needs a folder\n";
  find({no_chdir => 1, wanted => sub {
    return unless -f $_;
    open(my $fh, '<', $_) or do { print "DENIED $_\n"; return };
    read($fh, my $text, 1 << 20);
    print "FILE $_\n", $text // '', "\n";
  }}, $root);
  for my $url (@ARGV) {
    my $body = `curl -s --path-as-is -m 5 -w '\n%{http_code}' '$url'`;
    my ($text, $status) = $body =~ /\A(.*)\n(\d+)\z/s ? ($1, $2) : ($body, '?');
    print "URL $url $status\n$text\n";
  }
} else {
  die "unknown mode $mode\n";
}
